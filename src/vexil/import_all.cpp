// Imports every module of the engine once, in a fixed order, binding what each import names.
// Nothing in the two libraries imports this module; it is the way to load the whole engine at
// once. A module that this build of the libraries does not hold is left out; a module that is
// there and fails to import makes the import of this module fail.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <vector>

namespace py = pybind11;

namespace {

struct Step {
    const char* module;               // dotted name
    std::vector<const char*> names;   // "*" star import; empty: bind the module itself
    const char* bind_as = nullptr;    // for a module bound under another name
};

}  // namespace

TESSALY_MODULE(import_all) {
    const std::vector<Step> steps = {
        {"tessaly", {}},
        {"tessaly.vexil", {}, "vexil"},
        {"tessaly.vexil.ide_link", {}},
        {"tessaly.vexil.public", {}},
        {"tessaly.vexil.ide_link", {"*"}},
        {"tessaly.vexil.__version__", {"version"}},
        {"tessaly.vexil.telemetry.web_api.events_service.service_enums", {"*"}},
        {"tessaly.vexil.telemetry.web_api.events_service.events_client", {"*"}},
        {"tessaly.vexil.telemetry.run_session", {"*"}},
        {"tessaly.vexil.injected_names", {"InjectedNames"}},
        {"tessaly.vexil.support", {"*"}},
        {"tessaly.vexil.core.config", {"BaseConfig"}},
        {"tessaly.vexil.constants", {"*"}},
        {"tessaly.vexil.core", {"Core", "CannotReloadError", "import_hook", "log_manager", "utils"}},
        {"tessaly.vexil.telemetry.user_db", {"UserDb"}},
        {"tessaly.vexil.debugger", {"*"}},
        {"tessaly.vexil.cli", {"*"}},
        {"tessaly.vexil.cli", {"PackageMainRunner", "FileMainRunner", "ModuleMainRunner", "EngineProcess",
                               "Launcher", "MainRunner"}},
        {"tessaly.vexil.core.quick_config", {"*"}},
        {"tessaly.vexil.profiler.line_profiler", {"*"}},
        {"tessaly.lib.environ", {"env"}},
        {"tessaly.vexil.errors", {"*"}},
        {"tessaly.vexil.empty_module", {"*"}},
        {"tessaly.vexil.frames.frame_guard", {"*"}},
        {"tessaly.vexil.stub", {"*"}},
        {"tessaly.vexil.frame_reload", {"*"}},
        {"tessaly.vexil.core_access", {"*"}},
        {"tessaly.vexil.frames.thread_stacks", {"*"}},
        {"tessaly.vexil.logs", {"LogManager", "log_manager"}},
        {"tessaly.vexil.symbols", {}},
        {"tessaly.vexil.symbol_kinds", {"SymbolKindRegistry"}},
        {"tessaly.vexil.module_symbol", {"*"}},
        {"tessaly.vexil.patcher", {"Patcher"}},
        {"tessaly.vexil.report_sanitizer", {"*"}},
        {"tessaly.vexil.source_analysis.source_symbols", {}},
        {"tessaly.vexil.source_analysis.option_errors", {"*"}},
        {"tessaly.vexil.source_analysis.options", {"*"}},
        {"tessaly.vexil.source_analysis.source_symbols", {"SourceModuleCache", "SourceSymbol"}},
        {"tessaly.vexil.testing", {"*"}},
        {"tessaly.vexil.utils", {"*"}},
        {"tessaly.vexil.utils.code_utils", {"*"}},
        {"tessaly.vexil.utils.terminal", {"*"}},
        {"tessaly.vexil.utils.frame_utils", {"*"}},
        {"tessaly.vexil.utils.misc", {"*"}},
        {"tessaly.vexil.file_watch", {"*"}},
        {"watchdog.events", {}, "events"},
        {"tessaly.fast.module_processor", {"*"}},
        {"tessaly.fast.module_processor", {"*"}},
        {"tessaly.fast.frame_injector", {"*"}},
        {"tessaly.vexil.telemetry.web_api.events_service.event_records", {"*"}},
        {"tessaly.vexil.telemetry.web_api.events_service.event_records", {"Endpoint"}},
    };
    py::object find_spec = tk::module("importlib.util").attr("find_spec");
    for (const Step& step : steps) {
        bool present = false;
        try {
            present = !find_spec(step.module).is_none();
        } catch (py::error_already_set& e) {
            // A parent package that is missing altogether.
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        }
        if (!present) continue;
        py::module_ imported = tk::module(step.module);
        if (step.names.empty()) {
            std::string dotted = step.module;
            std::string last = step.bind_as ? step.bind_as : dotted.substr(dotted.rfind('.') + 1);
            m.attr(last.c_str()) = imported;
            continue;
        }
        for (const char* name : step.names) {
            if (std::string(name) == "*") {
                tk::star_import(m, step.module);
            } else {
                m.attr(name) = imported.attr(name);
            }
        }
    }
}
