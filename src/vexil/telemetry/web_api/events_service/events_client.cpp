// The client of the usage-events service: `EventsApi` (the service's root), `UserClient` (one
// user) and `RunClient` (one run of that user). They compose URLs and post records through the
// root's HTTP client; nothing is caught, retried or logged here.
//
// Every id that goes into a URL is a canonical UUID text, checked when the client for it is
// made, so that no id can change a request's path. While the test probe stands in for the
// service (a harness run of a kind other than "cluster"), making an `EventsApi` gives the
// probe's mock instead.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/telemetry/telemetry.h"
#include "vexil/testing.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.telemetry.web_api.events_service.events_client";

py::module_ own() { return tk::module(kModuleName); }

void check_id(py::handle uuid) {
    if (!vexil::telemetry::is_canonical_uuid_object(uuid)) tk::raise_py(PyExc_ValueError, "an id must be a canonical UUID text");
}

py::object events_api_new(py::object cls, py::args, py::kwargs) {
    py::object mock = vexil::testing::service_mock();
    if (!mock.is_none()) return mock;
    return tk::builtin("object").attr("__new__")(cls);
}

py::object events_api_user(py::object self, py::object uuid) {
    check_id(uuid);
    return own().attr("UserClient")(py::arg("parent") = self, py::arg("uuid") = uuid, py::arg("client") = self);
}

py::object user_client_run(py::object self, py::object uuid) {
    check_id(uuid);
    return own().attr("RunClient")(py::arg("parent") = self, py::arg("uuid") = uuid,
                                   py::arg("client") = self.attr("client"));
}

py::str child_url(py::object self, py::object path) {
    py::object parent_url = self.attr("parent").attr("url")(self.attr("name"));
    return py::str("{}{}/{}/").format(parent_url, self.attr("uuid"), path);
}

py::object post(py::object self, const char* path, py::object data) {
    return self.attr("client").attr("http_client").attr("post")(self.attr("url")(path), data);
}

py::object start_run(py::object self, py::object data) { return post(self, "run", data).attr("data"); }

template <const char* Path>
void send(py::object self, py::object data) {
    post(self, Path, data);
}

constexpr char kReload[] = "reload", kLog[] = "log", kUserError[] = "user_error", kFrameError[] = "frame_error";

// At most one request per extension name and client: the test and the mark are one step (no
// Python code runs between them while this thread holds the interpreter lock), and the mark
// comes before the request, so a failed request is not made again.
void extension_use(py::object self, py::object data) {
    py::object name = data["name"];
    py::object reported = self.attr("reported_extensions");
    if (reported.contains(name)) return;
    reported.attr("add")(name);
    post(self, "extension_use", data);
}

}  // namespace

TESSALY_MODULE(telemetry_web_api_events_service_events_client) {
    py::module_ http = tk::module("tessaly.vexil.telemetry.web_api.http_api");
    py::object endpoint_cls = http.attr("ApiEndpoint"), resource_cls = http.attr("ApiResource");

    tk::RecordBuilder api(m, "EventsApi", py::make_tuple(endpoint_cls));
    api.doc("The root of the usage-events service.");
    api.attr("name", py::str("public"));
    api.def_staticmethod("__new__", &events_api_new);
    api.def("user", &events_api_user, py::arg("uuid"));
    api.finish();

    tk::RecordBuilder user(m, "UserClient", py::make_tuple(resource_cls));
    user.doc("One user of the service.");
    user.attr("name", py::str("user"));
    user.field(tk::Field::required("uuid"));
    user.field(tk::Field::required("client"));
    user.def("url", &child_url, py::arg("path"));
    user.def("run", &user_client_run, py::arg("uuid"));
    user.def("start_run", &start_run, py::arg("data"));
    user.finish();

    tk::RecordBuilder run(m, "RunClient", py::make_tuple(resource_cls));
    run.doc("One run of a user: its events are posted under it.");
    run.attr("name", py::str("run"));
    run.field(tk::Field::required("uuid"));
    run.field(tk::Field::required("client"));
    run.field(tk::Field::with_factory("reported_extensions", tk::builtin("set")));
    run.def("url", &child_url, py::arg("path"));
    run.def("reload", &send<kReload>, py::arg("data"));
    run.def("log", &send<kLog>, py::arg("data"));
    run.def("user_error", &send<kUserError>, py::arg("data"));
    run.def("frame_error", &send<kFrameError>, py::arg("data"));
    run.def("extension_use", &extension_use, py::arg("data"));
    run.finish();

    py::list all;
    for (const char* name : {"EventsApi", "UserClient", "RunClient"}) all.append(name);
    m.attr("__all__") = all;
}
