// The engine's small client for JSON web services: every request is one JSON body sent over
// verified HTTPS, every answer a JSON body read back.
//
// What a request may do is narrow on purpose: only https:// addresses, a host under the reserved
// ".invalid" domain is never looked up, a redirection is followed only to HTTPS on the same host
// and port, every request has a finite time-out and at most kMaxReplyBytes of an answer are read.
// The second trust context (the platform's store) is tried only when the built-in root refused
// the server's certificate; an answer with an error status is never sent again through it.
//
// The standard web modules (urllib, http.client, ssl) load with the first request, which the run
// session makes on its own thread: nothing of them is on the engine's start path.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <string>

namespace py = pybind11;

namespace {

constexpr double kTimeoutSeconds = 5.0;
constexpr long kMaxReplyBytes = 1 << 20;
constexpr const char* kModuleName = "tessaly.vexil.telemetry.web_api.http_api";

// State: immortal. The openers, one per trust context in the order of `tls_contexts`, made by
// the first request (the contexts are shared by every request and thread).
py::handle g_openers;
py::handle g_redirect_handler;  // SameHostRedirectHandler, made with the openers

// Raises the exception object `error` (an instance) in the calling thread.
[[noreturn]] void raise_object(py::object error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_url_error(const char* reason) {
    raise_object(tk::module("urllib.error").attr("URLError")(py::str(reason)));
}

// A redirection is followed only to HTTPS on the same host and port; any other target ends
// the request with the redirection's own status, as an error answer.
py::object redirect_request(py::object self, py::object req, py::object fp, py::object code, py::object msg,
                            py::object headers, py::object newurl) {
    py::module_ parse = tk::module("urllib.parse");
    py::object target = parse.attr("urlsplit")(parse.attr("urljoin")(req.attr("full_url"), newurl));
    py::object origin = parse.attr("urlsplit")(req.attr("full_url"));
    bool same = py::str(target.attr("scheme")).equal(py::str("https")) &&
                target.attr("hostname").equal(origin.attr("hostname")) && target.attr("port").equal(origin.attr("port"));
    if (!same)
        raise_object(tk::module("urllib.error").attr("HTTPError")(req.attr("full_url"), code,
                                                                  py::str("redirection refused"), headers, fp));
    return tk::module("urllib.request").attr("HTTPRedirectHandler").attr("redirect_request")(self, req, fp, code, msg,
                                                                                               headers, newurl);
}

py::object redirect_handler_class() {
    if (!g_redirect_handler) {
        tk::ClassBuilder b(tk::module(kModuleName), "SameHostRedirectHandler",
                           py::make_tuple(tk::module("urllib.request").attr("HTTPRedirectHandler")));
        b.doc("Follows a redirection only to HTTPS on the same host and port.");
        b.def("redirect_request", &redirect_request, py::arg("req"), py::arg("fp"), py::arg("code"), py::arg("msg"),
              py::arg("headers"), py::arg("newurl"));
        g_redirect_handler = tk::keep(b.finish(false));
    }
    return py::reinterpret_borrow<py::object>(g_redirect_handler);
}

// An opener that speaks HTTPS only (no handler for plain HTTP, files or FTP), verifying with
// `context`, following the environment's proxy settings.
py::object make_opener(py::handle context) {
    py::module_ request = tk::module("urllib.request");
    py::object opener = request.attr("OpenerDirector")();
    for (py::object handler :
         {py::object(request.attr("ProxyHandler")()), py::object(request.attr("HTTPSHandler")(py::arg("context") = context)),
          redirect_handler_class()(), py::object(request.attr("HTTPDefaultErrorHandler")()),
          py::object(request.attr("HTTPErrorProcessor")()), py::object(request.attr("UnknownHandler")())})
        opener.attr("add_handler")(handler);
    return opener;
}

py::list openers() {
    if (!g_openers) {
        py::list made;
        for (py::handle context : tk::module("tessaly.vexil.telemetry.web_api.tls_context").attr("tls_contexts"))
            made.append(make_opener(context));
        if (!g_openers) g_openers = tk::keep(made);
    }
    return py::reinterpret_borrow<py::list>(g_openers);
}

// Whether the address's host lies under the reserved ".invalid" domain, which never resolves:
// such an address names no service (the default one does not), and it is never looked up.
bool is_reserved_address(py::handle url) {
    py::object host = tk::module("urllib.parse").attr("urlsplit")(url).attr("hostname");
    std::string name = host.is_none() ? "" : py::str(host).cast<std::string>();
    return name == "invalid" || (name.size() > 8 && name.compare(name.size() - 8, 8, ".invalid") == 0);
}

// Refuses what no request may be: an address that is not https://, without a host, or whose host
// is reserved.
void check_address(py::handle url) {
    py::object parts = tk::module("urllib.parse").attr("urlsplit")(url);
    if (!py::str(parts.attr("scheme")).equal(py::str("https")))
        tk::raise_py(PyExc_ValueError, "only https:// addresses are accepted");
    if (parts.attr("hostname").is_none()) raise_url_error("no host");
    if (is_reserved_address(url)) tk::raise_py(PyExc_ValueError, "a host under .invalid is never looked up");
}

// Whether an error of one attempt is the server's certificate refused by the trust context.
bool certificate_failure(py::handle error) {
    py::module_ ssl = tk::module("ssl");
    py::object cert_error = ssl.attr("SSLCertVerificationError");
    if (tk::is_instance(error, cert_error)) return true;
    py::object reason = tk::get_attr_or(error, tk::name("reason"), py::none());
    return tk::is_instance(reason, cert_error);
}

py::dict headers(py::object) {
    py::dict h;
    h["content-type"] = "application/json";
    return h;
}

// ApiResponse: reads the answer (at most kMaxReplyBytes of it), closes it and parses the body.
void response_post_init(py::object self) {
    py::object response = self.attr("response");
    py::bytes body;
    try {
        body = response.attr("read")(kMaxReplyBytes + 1);
    } catch (...) {
        response.attr("close")();
        throw;
    }
    response.attr("close")();
    if (PyBytes_GET_SIZE(body.ptr()) > kMaxReplyBytes) tk::raise_py(PyExc_ValueError, "the answer's body is too large");
    self.attr("data") = tk::module("json").attr("loads")(body);
    self.attr("code") = response.attr("status");
}

py::object request(py::object self, py::object url, py::object method, py::object data) {
    check_address(url);
    py::module_ json = tk::module("json");
    py::object text = json.attr("dumps")(data, py::arg("ensure_ascii") = true, py::arg("default") = tk::builtin("str"));
    py::object body = text.attr("encode")("utf-8");
    py::object req = tk::module("urllib.request").attr("Request")(url, py::arg("data") = body,
                                                                   py::arg("headers") = self.attr("headers"),
                                                                   py::arg("method") = method);
    py::list all = openers();
    py::object response_cls = tk::module(kModuleName).attr("ApiResponse");
    for (std::size_t i = 0; i < all.size(); ++i) {
        py::object response;
        try {
            response = all[i].attr("open")(req, py::arg("timeout") = kTimeoutSeconds);
        } catch (py::error_already_set& e) {
            if (i + 1 < all.size() && certificate_failure(e.value())) continue;
            throw;
        }
        return response_cls(response);
    }
    tk::raise_py(PyExc_RuntimeError, "no trust context");  // tls_contexts is never empty
}

// retry: a call repeated after a URLError (an HTTPError among them), pausing `delay` seconds,
// then `delay * backoff`, ...; the last attempt's result or error is the call's.
py::object retrying_call(py::object self, py::args args, py::kwargs kwargs) {
    py::object wrapped = self.attr("__wrapped__");
    long tries = self.attr("tries").cast<long>();
    py::object delay = self.attr("delay");
    py::object url_error_cls = tk::module("urllib.error").attr("URLError");
    while (tries > 1) {
        try {
            return wrapped(*args, **kwargs);
        } catch (py::error_already_set& e) {
            if (!e.matches(url_error_cls)) throw;
        }
        // By name at each pause: the client's tests replace the helper to see the pauses.
        tk::module("tessaly.vexil.utils.misc").attr("sleep_seconds")(delay);
        --tries;
        delay = delay * self.attr("backoff");
    }
    return wrapped(*args, **kwargs);
}

py::object retrying_get(py::object self, py::object instance, py::object owner) {
    if (instance.is_none()) return self;
    return tk::module("types").attr("MethodType")(self, instance);
}

py::object retry(py::object tries, py::object delay, py::object backoff) {
    py::object cls = tk::module(kModuleName).attr("RetryingCall");
    return py::cpp_function(
        [cls, tries, delay, backoff](py::object function) {
            py::object call = cls();
            call.attr("tries") = tries;
            call.attr("delay") = delay;
            call.attr("backoff") = backoff;
            tk::module("functools").attr("update_wrapper")(call, function);
            return call;
        },
        py::name("decorator"), py::arg("function"));
}

py::object not_implemented(py::args, py::kwargs) { tk::raise_py(PyExc_NotImplementedError, ""); }

py::object client_post(py::object self, py::object url, py::object data) { return self.attr("request")(url, "POST", data); }
py::object client_patch(py::object self, py::object url, py::object data) { return self.attr("request")(url, "PATCH", data); }
py::object client_put(py::object self, py::object url, py::object data) { return self.attr("request")(url, "PUT", data); }
py::object client_get(py::object self, py::object url) { return self.attr("request")(url, "GET", py::none()); }

py::str endpoint_url(py::object self, py::object path) {
    return py::str("{}/{}/{}/").format(self.attr("base_url"), self.attr("name"), path);
}

}  // namespace

TESSALY_MODULE(telemetry_web_api_http_api) {
    tk::ClassBuilder retrying(m, "RetryingCall");
    retrying.doc("A call repeated after a network error or an error answer, with growing pauses.");
    retrying.def("__call__", &retrying_call);
    retrying.def("__get__", &retrying_get, py::arg("instance"), py::arg("owner") = py::none());
    retrying.finish();
    m.def("is_reserved_address", &is_reserved_address, py::arg("url"),
          "Whether the address's host lies under the reserved .invalid domain (it names no service).");
    m.def("retry", &retry, py::arg("tries"), py::arg("delay"), py::arg("backoff"),
          "A decorator: the call is attempted up to `tries` times, after a URLError.");

    tk::RecordBuilder response(m, "ApiResponse");
    response.doc("An answer: its body read (bounded) and parsed as JSON, and its status.");
    response.field(tk::Field::required("response"));
    response.field(tk::Field::with_default("data", py::none()).no_init());
    response.field(tk::Field::with_default("code", py::none()).no_init());
    response.post_init(&response_post_init);
    response.finish();

    tk::ClassBuilder client(m, "HttpClient");
    client.doc("The client interface: post, patch, put and get of JSON records.");
    for (const char* name : {"post", "patch", "put", "get"}) client.def(name, &not_implemented);
    py::object client_cls = client.finish();

    tk::RecordBuilder urllib(m, "UrllibHttpClient", py::make_tuple(client_cls));
    urllib.doc("The client on the standard library's urllib: verified HTTPS only, bounded, with retries.");
    urllib.def_property("headers", &headers);
    urllib.def("request", &request, py::arg("url"), py::arg("method"), py::arg("data") = py::none());
    urllib.def("post", &client_post, py::arg("url"), py::arg("data"));
    urllib.def("patch", &client_patch, py::arg("url"), py::arg("data"));
    urllib.def("put", &client_put, py::arg("url"), py::arg("data"));
    urllib.def("get", &client_get, py::arg("url"));
    py::object urllib_cls = urllib.finish();
    urllib_cls.attr("request") = retry(py::int_(3), py::float_(1.0), py::float_(1.5))(urllib_cls.attr("__dict__")["request"]);

    tk::RecordBuilder resource(m, "ApiResource");
    resource.doc("Something with a URL in a service, below its parent.");
    resource.attr("name", py::none());
    resource.field(tk::Field::required("parent"));
    resource.def("url", &not_implemented);
    py::object resource_cls = resource.finish();

    tk::RecordBuilder endpoint(m, "ApiEndpoint", py::make_tuple(resource_cls));
    endpoint.doc("The root resource of a service: its base address and its HTTP client.");
    endpoint.field(tk::Field::with_default("parent", py::none()).no_init());
    endpoint.field(tk::Field::required("base_url"));
    endpoint.field(tk::Field::with_factory("http_client", urllib_cls));
    endpoint.def("url", &endpoint_url, py::arg("path"));
    endpoint.finish();

    py::list all;
    for (const char* name : {"HttpClient", "UrllibHttpClient", "ApiResponse", "ApiResource", "ApiEndpoint", "retry"})
        all.append(name);
    m.attr("__all__") = all;
}
