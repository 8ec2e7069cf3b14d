// The map of the system: every module of both libraries. A module is added here and nowhere
// else; each library compiles the rows of its own package (common/module_rows.cpp).
//
//   X(dotted name below the package, source file below src/<library>/, body identifier, is a package)
//
// Rules, checked when the table is compiled:
//   - the file mirrors the name: "a.b" lives in "a/b.cpp", a package "a" in "a/__init__.cpp";
//   - the body identifier is the dotted name with "." replaced by "_" ("a.b" -> a_b), and the
//     file defines it with TESSALY_MODULE(a_b);
//   - a package row's children are the rows one level below it; the module system binds each
//     as an attribute of the package when it is first asked for (the package's __getattr__).
//
// Each subsystem has its own section (its own macro), so that work on two subsystems never
// touches the same lines. Add a row above the "end of section" line of your subsystem's
// section; a new subsystem gets a new section and one entry in the library's list at the end.
#pragma once

// =============================================================================================
// tessaly.vexil: the core library (target vexil, folder src/vexil)

// Settings, logging, errors and the test probe.
#define TESSALY_VEXIL_BASE(X)                                                          \
    X("settings", "settings.cpp", settings, false)                                     \
    X("constants", "constants.cpp", constants, false)                                  \
    X("__version__", "__version__.cpp", __version__, false)                            \
    X("logs", "logs.cpp", logs, false)                                                 \
    X("_stdlib", "_stdlib/__init__.cpp", _stdlib, true)                                \
    X("errors", "errors.cpp", errors, false)                                           \
    X("report_sanitizer", "report_sanitizer.cpp", report_sanitizer, false)             \
    X("pseudonym_words", "pseudonym_words.cpp", pseudonym_words, false)                \
    X("testing", "testing.cpp", testing, false)                                        \
    /* end of section */

// General helpers (the utils and support packages).
#define TESSALY_VEXIL_HELPERS(X)                                                       \
    X("utils", "utils/__init__.cpp", utils, true)                                      \
    X("utils.ast_utils", "utils/ast_utils.cpp", utils_ast_utils, false)                \
    X("utils.code_utils", "utils/code_utils.cpp", utils_code_utils, false)             \
    X("utils.platform_info", "utils/platform_info.cpp", utils_platform_info, false)    \
    X("utils.debugger_threads", "utils/debugger_threads.cpp", utils_debugger_threads, false) \
    X("utils.frame_utils", "utils/frame_utils.cpp", utils_frame_utils, false)          \
    X("utils.misc", "utils/misc.cpp", utils_misc, false)                               \
    X("utils.traceback_utils", "utils/traceback_utils.cpp", utils_traceback_utils, false) \
    X("utils.threads", "utils/threads.cpp", utils_threads, false)                      \
    X("utils.debugger_tracing", "utils/debugger_tracing.cpp", utils_debugger_tracing, false) \
    X("utils.call_profiler", "utils/call_profiler.cpp", utils_call_profiler, false)    \
    X("utils.source_reader", "utils/source_reader.cpp", utils_source_reader, false)    \
    X("utils.terminal", "utils/terminal.cpp", utils_terminal, false)                   \
    X("utils.hashing", "utils/hashing.cpp", utils_hashing, false)                      \
    X("utils.globals_registry", "utils/globals_registry.cpp", utils_globals_registry, false) \
    X("utils.pydevd_adapter", "utils/pydevd_adapter.cpp", utils_pydevd_adapter, false) \
    X("utils.typing_utils", "utils/typing_utils.cpp", utils_typing_utils, false)       \
    X("utils.dataclass_patch", "utils/dataclass_patch.cpp", utils_dataclass_patch, false) \
    X("path_map", "path_map.cpp", path_map, false)                                     \
    X("stub", "stub.cpp", stub, false)                                                 \
    X("support", "support/__init__.cpp", support, true)                                \
    X("support.wait", "support/wait.cpp", support_wait, false)                         \
    /* end of section */

// The source model: symbols of a source text, reload options, the changes between two texts.
#define TESSALY_VEXIL_SOURCE_MODEL(X)                                                  \
    X("source_analysis", "source_analysis/__init__.cpp", source_analysis, true)        \
    X("source_analysis.source_symbols", "source_analysis/source_symbols.cpp", source_analysis_source_symbols, false) \
    X("source_analysis.options", "source_analysis/options.cpp", source_analysis_options, false) \
    X("source_analysis.option_errors", "source_analysis/option_errors.cpp", source_analysis_option_errors, false) \
    X("source_analysis.changes", "source_analysis/changes.cpp", source_analysis_changes, false) \
    /* end of section */

// Runtime symbols and reload (the symbols package).
#define TESSALY_VEXIL_SYMBOLS(X)                                                       \
    X("symbols", "symbols/__init__.cpp", symbols, true)                                \
    X("symbols.symbol_base", "symbols/symbol_base.cpp", symbols_symbol_base, false)    \
    X("symbols.code_index", "symbols/code_index.cpp", symbols_code_index, false)       \
    X("symbols.module_symbol", "symbols/module_symbol.cpp", symbols_module_symbol, false) \
    X("symbols.symbol_kinds", "symbols/symbol_kinds.cpp", symbols_symbol_kinds, false) \
    X("symbols.reload_run", "symbols/reload_run.cpp", symbols_reload_run, false)       \
    /* end of section */

// The kinds of runtime symbol: module-level definitions, classes and what they hold.
#define TESSALY_VEXIL_SYMBOL_KINDS(X)                                                              \
    X("symbols.module_symbols", "symbols/module_symbols.cpp", symbols_module_symbols, false)       \
    X("symbols.class_symbols", "symbols/class_symbols.cpp", symbols_class_symbols, false)          \
    X("symbols.dataclass_symbols", "symbols/dataclass_symbols.cpp", symbols_dataclass_symbols, false) \
    /* end of section */

// The Core and what it reaches first (the core package itself, its access point, the cache).
#define TESSALY_VEXIL_CORE(X)                                                          \
    X("core", "core/__init__.cpp", core, true)                                         \
    X("core_access", "core_access.cpp", core_access, false)                            \
    X("injected_names", "injected_names.cpp", injected_names, false)                   \
    X("cache", "cache.cpp", cache, false)                                              \
    X("cache_seal", "cache_seal.cpp", cache_seal, false)                               \
    /* end of section */

// Reloader core services: the core package's children (patcher, watcher, event queue, config,
// import watcher, quick config, cache, ...).
#define TESSALY_VEXIL_CORE_SERVICES(X)                                                 \
    /* the Core's own services: configuration, quick configuration, import watcher */   \
    X("core.config", "core/config.cpp", core_config, false)                            \
    X("core.quick_config", "core/quick_config.cpp", core_quick_config, false)          \
    X("core.import_watcher", "core/import_watcher.cpp", core_import_watcher, false)    \
    X("core.patcher", "core/patcher.cpp", core_patcher, false)                         \
    X("core.watcher", "core/watcher.cpp", core_watcher, false)                         \
    X("core.event_queue", "core/event_queue.cpp", core_event_queue, false)             \
    X("core.file_watch", "core/file_watch.cpp", core_file_watch, false)                \
    /* end of section */

// Public hook types.
#define TESSALY_VEXIL_HOOK_TYPES(X)                                                    \
    X("public", "public.cpp", public, false)                                           \
    /* end of section */

// IDE link and completion (the ide package).
#define TESSALY_VEXIL_IDE(X)                                                           \
    X("ide", "ide/__init__.cpp", ide, true)                                            \
    X("ide.messages", "ide/messages.cpp", ide_messages, false)                         \
    X("ide.events", "ide/events/__init__.cpp", ide_events, true)                       \
    X("ide.events.event_base", "ide/events/event_base.cpp", ide_events_event_base, false) \
    X("ide.events.event_classes", "ide/events/event_classes.cpp", ide_events_event_classes, false) \
    X("ide.completion", "ide/completion/__init__.cpp", ide_completion, true)           \
    X("ide.completion.completer", "ide/completion/completer.cpp", ide_completion_completer, false) \
    X("ide.completion.object_completion", "ide/completion/object_completion.cpp", ide_completion_object_completion, false) \
    X("ide.completion.namespace_completion", "ide/completion/namespace_completion.cpp", ide_completion_namespace_completion, false) \
    X("ide.completion.import_completion", "ide/completion/import_completion.cpp", ide_completion_import_completion, false) \
    X("ide.commands", "ide/commands/__init__.cpp", ide_commands, true)                 \
    X("ide.commands.command_base", "ide/commands/command_base.cpp", ide_commands_command_base, false) \
    X("ide.commands.basic_commands", "ide/commands/basic_commands.cpp", ide_commands_basic_commands, false) \
    X("ide.connection", "ide/connection.cpp", ide_connection, false)                   \
    /* end of section */

// The run session, its telemetry, the local user store and the web client (the telemetry package).
#define TESSALY_VEXIL_TELEMETRY(X)                                                     \
    X("telemetry", "telemetry/__init__.cpp", telemetry, true)                          \
    X("telemetry.run_session", "telemetry/run_session.cpp", telemetry_run_session, false) \
    X("telemetry.user_db", "telemetry/user_db.cpp", telemetry_user_db, false)          \
    X("telemetry.web_api", "telemetry/web_api/__init__.cpp", telemetry_web_api, true)  \
    X("telemetry.web_api.http_api", "telemetry/web_api/http_api.cpp", telemetry_web_api_http_api, false) \
    X("telemetry.web_api.tls_context", "telemetry/web_api/tls_context.cpp", telemetry_web_api_tls_context, false) \
    X("telemetry.web_api.events_service", "telemetry/web_api/events_service/__init__.cpp", telemetry_web_api_events_service, true) \
    X("telemetry.web_api.events_service.events_client", "telemetry/web_api/events_service/events_client.cpp", telemetry_web_api_events_service_events_client, false) \
    X("telemetry.web_api.events_service.event_records", "telemetry/web_api/events_service/event_records.cpp", telemetry_web_api_events_service_event_records, false) \
    X("telemetry.web_api.events_service.service_enums", "telemetry/web_api/events_service/service_enums.cpp", telemetry_web_api_events_service_service_enums, false) \
    X("telemetry.web_api.events_service.os_detect", "telemetry/web_api/events_service/os_detect.cpp", telemetry_web_api_events_service_os_detect, false) \
    /* end of section */

// The debugger bridge (the debugger package).
#define TESSALY_VEXIL_DEBUGGER(X)                                                      \
    X("debugger", "debugger/__init__.cpp", debugger, true)                             \
    X("debugger.bridge", "debugger/bridge.cpp", debugger_bridge, false)                \
    /* end of section */

// The line profiler (the profiler package).
#define TESSALY_VEXIL_PROFILER(X)                                                      \
    X("profiler", "profiler/__init__.cpp", profiler, true)                             \
    X("profiler.line_profiler", "profiler/line_profiler.cpp", profiler_line_profiler, false) \
    /* end of section */

// Frame contexts and mementos, frame records and fast debug (the frames package).
#define TESSALY_VEXIL_FRAMES(X)                                                        \
    X("frames", "frames/__init__.cpp", frames, true)                                   \
    X("frames.memento", "frames/memento.cpp", frames_memento, false)                   \
    X("frames.thread_stacks", "frames/thread_stacks.cpp", frames_thread_stacks, false) \
    X("frames.frame_guard", "frames/frame_guard.cpp", frames_frame_guard, false)       \
    X("frames.frame_update_planner", "frames/frame_update_planner.cpp", frames_frame_update_planner, false) \
    X("frames.fast_debug", "frames/fast_debug.cpp", frames_fast_debug, false)          \
    X("frames.frame_manager", "frames/frame_manager.cpp", frames_frame_manager, false) \
    X("frames.frame_updater", "frames/frame_updater.cpp", frames_frame_updater, false) \
    X("frames.reload_handlers", "frames/reload_handlers.cpp", frames_reload_handlers, false) \
    X("frames.yield_count", "frames/yield_count.cpp", frames_yield_count, false)     \
    /* end of section */

// The command line, the run command and the whole-engine import.
#define TESSALY_VEXIL_ENTRY(X)                                                         \
    X("cli", "cli.cpp", cli, false)                                                    \
    X("empty_module", "empty_module.cpp", empty_module, false)                         \
    X("import_all", "import_all.cpp", import_all, false)                               \
    /* end of section */

#define TESSALY_VEXIL_MODULES(X) \
    TESSALY_VEXIL_BASE(X)        \
    TESSALY_VEXIL_HELPERS(X)     \
    TESSALY_VEXIL_SOURCE_MODEL(X) \
    TESSALY_VEXIL_SYMBOLS(X)     \
    TESSALY_VEXIL_SYMBOL_KINDS(X) \
    TESSALY_VEXIL_CORE(X)        \
    TESSALY_VEXIL_CORE_SERVICES(X) \
    TESSALY_VEXIL_HOOK_TYPES(X)  \
    TESSALY_VEXIL_IDE(X)         \
    TESSALY_VEXIL_TELEMETRY(X)   \
    TESSALY_VEXIL_DEBUGGER(X)    \
    TESSALY_VEXIL_PROFILER(X)    \
    TESSALY_VEXIL_FRAMES(X)      \
    TESSALY_VEXIL_ENTRY(X)

// =============================================================================================
// tessaly.fast: the fast library (target fast, folder src/fast)

// Syntax-tree helpers and the source analysis of the loader (symbol keys, traces, collectors).
#define TESSALY_FAST_SOURCE_ANALYSIS(X)                                                \
    X("utils", "utils/__init__.cpp", utils, true)                                      \
    X("utils.ast_utils", "utils/ast_utils.cpp", utils_ast_utils, false)                \
    X("source_analysis", "source_analysis/__init__.cpp", source_analysis, true)        \
    X("source_analysis.symbol_trace", "source_analysis/symbol_trace.cpp", source_analysis_symbol_trace, false) \
    X("source_analysis.import_collector", "source_analysis/import_collector.cpp", source_analysis_import_collector, false) \
    X("source_analysis.symbol_collector", "source_analysis/symbol_collector.cpp", source_analysis_symbol_collector, false) \
    /* end of section */

// The fast loader: the import hook, the registry of loaded modules, the module processor.
#define TESSALY_FAST_LOADER(X)                                                         \
    X("import_hook", "import_hook.cpp", import_hook, false)                            \
    X("module_registry", "module_registry.cpp", module_registry, false)                \
    X("module_processor", "module_processor.cpp", module_processor, false)            \
    X("transformers", "transformers.cpp", transformers, false)                         \
    X("frame_injector", "frame_injector.cpp", frame_injector, false)                   \
    X("fork_hook", "fork_hook.cpp", fork_hook, false)                                  \
    X("pytest_support", "pytest_support/__init__.cpp", pytest_support, true)           \
    X("pytest_support.assertion_loader", "pytest_support/assertion_loader.cpp", pytest_support_assertion_loader, false) \
    /* end of section */

#define TESSALY_FAST_MODULES(X)     \
    TESSALY_FAST_SOURCE_ANALYSIS(X) \
    TESSALY_FAST_LOADER(X)
