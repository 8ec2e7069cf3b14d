// The map of the system: every module of both libraries, its dotted name below its package,
// the file its code lives in (below src/vexil or src/fast) and the identifier of its body. A
// module is added here and nowhere else; each library compiles the list of its own package.
//
// X(dotted name below the package, source file, identifier of the body, is a package)
#pragma once

// tessaly.vexil: the core library (target vexil).
#define TESSALY_VEXIL_MODULES(X) \
    X("testing", "probe/testing.cpp", probe_testing, false)                                     \
    X("settings", "entry/settings.cpp", entry_settings, false)                                  \
    X("constants", "entry/constants.cpp", entry_constants, false)                               \
    X("__version__", "entry/version.cpp", entry_version, false)                                 \
    X("cli", "entry/cli.cpp", entry_cli, false)                                                 \
    X("empty_module", "entry/empty_module.cpp", entry_empty_module, false)                      \
    X("import_all", "entry/import_all.cpp", entry_import_all, false)                            \
    X("injected_names", "core/injected_names.cpp", core_injected_names, false)                  \
    X("core_access", "core/core_access.cpp", core_core_access, false)                           \
    X("core", "core/core.cpp", core_core, false)                                                \
    X("_stdlib", "logging/stdlib_copy.cpp", logging_stdlib_copy, true)                          \
    X("logs", "logging/logs.cpp", logging_logs, false)                                          \
    X("errors", "logging/errors.cpp", logging_errors, false)                                    \
    X("utils", "utils/package.cpp", utils_package, true)                                        \
    X("path_map", "utils/path_map.cpp", utils_path_map, false)                                  \
    X("utils.misc", "utils/misc.cpp", utils_misc, false)                                        \
    X("utils.frame_utils", "utils/frame_utils.cpp", utils_frame_utils, false)                   \
    X("utils.traceback_utils", "utils/traceback_utils.cpp", utils_traceback_utils, false)       \
    X("utils.globals_registry", "utils/globals_registry.cpp", utils_globals_registry, false)    \
    X("utils.call_profiler", "utils/call_profiler.cpp", utils_call_profiler, false)             \
    X("utils.platform_info", "utils/platform_info.cpp", utils_platform_info, false)             \
    X("utils.ast_utils", "utils/ast_utils.cpp", utils_ast_utils, false)                         \
    X("utils.code_utils", "utils/code_utils.cpp", utils_code_utils, false)                      \
    X("utils.debugger_threads", "utils/debugger_threads.cpp", utils_debugger_threads, false)    \
    X("utils.debugger_tracing", "utils/debugger_tracing.cpp", utils_debugger_tracing, false)    \
    X("utils.source_reader", "utils/source_reader.cpp", utils_source_reader, false)             \
    X("utils.hashing", "utils/hashing.cpp", utils_hashing, false)                               \
    X("utils.typing_utils", "utils/typing_utils.cpp", utils_typing_utils, false)                \
    X("utils.dataclass_patch", "utils/dataclass_patch.cpp", utils_dataclass_patch, false)       \
    X("utils.threads", "utils/threads.cpp", utils_threads, false)                               \
    X("utils.terminal", "utils/terminal.cpp", utils_terminal, false)                            \
    X("stub", "utils/stub.cpp", stub, false)                                                    \
    X("support", "utils/support_package.cpp", support_package, true)                            \
    X("support.wait", "utils/wait.cpp", support_wait, false)                                    \
    X("report_sanitizer", "logging/report_sanitizer.cpp", report_sanitizer, false)              \
    X("pseudonym_words", "logging/pseudonym_words.cpp", pseudonym_words, false)                 \
    X("source_analysis", "source/package.cpp", source_package, true)                            \
    X("source_analysis.source_symbols", "source/source_symbols.cpp", source_symbols, false)     \
    X("cache", "core/cache.cpp", core_cache, false)                                             \
    X("source_analysis.options", "source/options.cpp", source_options, false)                   \
    X("source_analysis.option_errors", "source/option_errors.cpp", source_option_errors, false) \
    X("source_analysis.changes", "source/changes.cpp", source_changes, false)                   \
    /* IDE link and code completion */                                                          \
    X("ide", "ide/__init__.cpp", ide, true)                                                     \
    X("ide.messages", "ide/messages.cpp", ide_messages, false)                                  \
    X("ide.events", "ide/events/__init__.cpp", ide_events, true)                                \
    X("ide.events.event_base", "ide/events/event_base.cpp", ide_events_event_base, false)       \
    X("ide.events.event_classes", "ide/events/event_classes.cpp", ide_events_event_classes, false) \
    X("ide.commands", "ide/commands/__init__.cpp", ide_commands, true)                          \
    X("ide.commands.command_base", "ide/commands/command_base.cpp", ide_commands_command_base, false) \
    X("ide.commands.basic_commands", "ide/commands/basic_commands.cpp", ide_commands_basic_commands, false) \
    X("ide.completion", "ide/completion/__init__.cpp", ide_completion, true)                    \
    X("ide.completion.completer", "ide/completion/completer.cpp", ide_completion_completer, false) \
    X("ide.completion.object_completion", "ide/completion/object_completion.cpp", ide_completion_object_completion, false) \
    X("ide.completion.namespace_completion", "ide/completion/namespace_completion.cpp", ide_completion_namespace_completion, false) \
    X("ide.completion.import_completion", "ide/completion/import_completion.cpp", ide_completion_import_completion, false) \
    X("ide.connection", "ide/connection.cpp", ide_connection, false)

// tessaly.fast: the fast library (target zephel).
#define TESSALY_FAST_MODULES(X) \
    X("utils", "ast/utils_package.cpp", utils_package, true)                                                   \
    X("import_hook", "loader/import_hook.cpp", loader_import_hook, false)                                      \
    X("module_registry", "loader/module_registry.cpp", loader_module_registry, false)                          \
    X("module_processor", "loader/module_processor.cpp", loader_module_processor, false)                       \
    X("utils.ast_utils", "ast/ast_utils.cpp", utils_ast_utils, false)                                          \
    X("source_analysis", "ast/source_analysis_package.cpp", source_analysis_package, true)                     \
    X("source_analysis.symbol_trace", "ast/symbol_trace.cpp", source_analysis_symbol_trace, false)             \
    X("source_analysis.import_collector", "ast/import_collector.cpp", source_analysis_import_collector, false) \
    X("source_analysis.symbol_collector", "ast/symbol_collector.cpp", source_analysis_symbol_collector, false)
