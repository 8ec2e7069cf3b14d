// The public C++ header of the general helpers (the utils package), for the other modules of the
// core library: the path tests that recognise the engine's and the debugger's files (hot paths),
// the immediate end of the process, sleeping and loading a file as a module (utils.misc), the
// engine threads (utils.threads), the terminal prints (utils.terminal), the platform tests
// (utils.platform_info) and the source digest (utils.hashing). What a module's body makes is
// reached here after the module is imported, on first use.
#pragma once

#include <pybind11/pybind11.h>

#include "vexil/utils/misc_heap_walk.h"
#include "vexil/utils/misc_thread_hold.h"
#include "vexil/utils/faulthandler_dumps.h"
#include "vexil/utils/threads_out_of_list.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::misc {

// While alive, the standard descriptors (0, 1, 2) that the process started with closed are
// taken by placeholders, so that a descriptor the engine opens meanwhile and keeps (its cache
// lock, its file observer's) lands on none of them: a program whose standard stream was closed
// finds that descriptor closed, as under python, and none of its writes to it reach an engine
// file. Plain system calls, no Python object: any thread, with or without the interpreter lock.
class StandardSlotsKept {
public:
    StandardSlotsKept();
    ~StandardSlotsKept();
    StandardSlotsKept(const StandardSlotsKept&) = delete;
    StandardSlotsKept& operator=(const StandardSlotsKept&) = delete;

private:
    int held_[3] = {-1, -1, -1};
    int count_ = 0;
};

// The text of a path object or a string (os.fspath, then str).
std::string path_text(pybind11::handle path);

// True when the file lies inside the engine's own package folders (the product package, the
// core package and the fast package). Pseudo-file names such as "<string>" are never inside.
bool is_engine_file(std::string_view file);

// True when one whole component of the path is "pydev" or "pydevd".
bool is_pydev_file(std::string_view file);

// The last component of a path as pathlib gives it (trailing separators ignored).
std::string_view last_component(std::string_view file);

// A file's bytes, in memory that the file filled without its being cleared first.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// The whole rest of the open file `fd`, sized for `expected` bytes (its size when it was
// opened) and grown should it have grown since; none when a read fails. The file is read until
// a read gives nothing, or, for a regular file, gives less than was asked: so a regular file as
// large as it was opened takes one read.
std::optional<FileBytes> read_open_file(int fd, std::size_t expected, bool regular);

// Ending the process at once. Every immediate end of the process goes through exit_now; the
// other library reaches it through the Python names that use it (exit_with_code, the user-code
// guard).

// sys.stdout and sys.stderr (and the streams the interpreter started with) flushed, their
// errors ignored; a pending Python error is kept.
void flush_standard_streams();

// What the interpreter does once the body of a script file has run, ended well or not, before
// it reports an error: sys.stderr and then sys.stdout flushed, their errors ignored, a pending
// Python error kept. (A module or archive that runpy runs gets no such flush.)
void flush_after_script();

// The exit status the interpreter gives a SystemExit whose code reaches the top: none is 0, an
// integer is itself, anything else gives 1 and, with `report`, is written to sys.stderr.
int exit_status(pybind11::handle code, bool report);

// Adds a step that exit_with_code runs before the process ends (after the status is known,
// before the end is logged). For modules above this one that must hear of the end: the test
// probe. Hooks stay for the process.
void add_run_end_hook(pybind11::object hook);

// Flushes the standard streams, then ends the process with os._exit(status): no exit handlers
// or clean-up of any thread run. Returns only when os._exit has been replaced (a test double).
void exit_now(int status);

// utils.misc.exit_with_code(code): the test probe hears of the end, the end is logged, the
// process ends with the status a SystemExit of the code gives (SystemExit is raised should a
// replaced os._exit come back).
[[noreturn]] void exit_with_code(pybind11::object code);

// utils.misc.use_real_stderr(): a scope with sys.stderr set to the stream the process started
// with; stderr_proxy(enabled): a scope with sys.stderr replaced by the engine's proxy (or a
// sink). Each call gives a new context manager.
pybind11::object use_real_stderr();
pybind11::object stderr_proxy(bool enabled);
// A new instance of the engine's stderr proxy (the stream stderr_proxy(true) puts in place).
pybind11::object new_stderr_proxy();

// utils.misc.sleep_seconds: time.sleep with the interpreter lock released (call_parking).
void sleep_seconds(pybind11::object seconds);

pybind11::object split_dotted_name(pybind11::str name);     // utils.misc.split_dotted_name
pybind11::object join_dotted_name(pybind11::object parts);  // utils.misc.join_dotted_name

// utils.misc.load_module_from_file(path, root, name): the file executed as a new module.
pybind11::object load_module_from_file(pybind11::object path, pybind11::object root, pybind11::object name);

// The collector and the objects of the engine's start-up (misc_heap.cpp). The run command pauses
// the collector while the engine starts and, just before the program's first line, freezes every
// object made so far and resumes the collector (paused or not, the state before the pause comes
// back; a pause not yet ended by then ends with resume_collector). The engine's heap walks thaw
// first: through referrers_of (gc.get_referrers does not see frozen objects), or by calling
// thaw_heap before find_value_holders (misc_heap_walk.h).
void pause_collector_for_start_up();
void resume_collector();
void freeze_start_up_heap();
void thaw_heap();
pybind11::list referrers_of(const pybind11::tuple& objects);  // gc.get_referrers(*objects), start-up objects included

// What a debugger sees of the engine's start-up (misc_start_up_tracing.cpp). Under python the
// program's first line is the first code a debugger sees. The engine's start-up runs the standard
// library (pathlib's cached attributes, enum's class set-up, functools' wrappers), which raises
// and catches exceptions of its own: each one a stop for a debugger that stops at raised
// exceptions, in frames the program never asked for. So from `start` until the program's own
// code begins, the starting thread's trace and profile functions get no events at all.
// UntracedStartUp is the scope of `start` (the first of nested ones owns it);
// end_untraced_start_up, called where the program's code begins (its main module's body, the
// first import of its packages, the debugger run by pydev_proxy), ends it for good; the program's
// code that runs before (its configuration file, its on_start hook) runs in a StartUpProgramCode
// scope, which the events reach. On any other thread, and once ended, all three do nothing.
// The same scopes keep an interrupt (SIGINT) pending while the engine's own start-up runs: much
// of that code takes a failure for an absent module or attribute and goes on, and so it would
// take a KeyboardInterrupt raised there, and the program would run as if never interrupted.
// Blocked on the starting thread (and so on the threads it starts meanwhile), the signal waits
// until the program's code begins, which it interrupts as under python.
class UntracedStartUp {
public:
    UntracedStartUp();
    ~UntracedStartUp();
    UntracedStartUp(const UntracedStartUp&) = delete;
    UntracedStartUp& operator=(const UntracedStartUp&) = delete;

private:
    bool owner_;
};
void end_untraced_start_up();
class StartUpProgramCode {
public:
    StartUpProgramCode();
    ~StartUpProgramCode();
    StartUpProgramCode(const StartUpProgramCode&) = delete;
    StartUpProgramCode& operator=(const StartUpProgramCode&) = delete;

private:
    bool lifted_;
};

// Whether the line profiler runs: the outside setting `env.profiling.enabled` (false without the
// settings module or the setting).
bool profiling_enabled();

// Whether the loaded pydevd's global debugger holds a line breakpoint in `file` (lowered on
// Windows, as pydevd keys its table there) between `first_line` and `last_line` (both
// included) of the function `func_name` ("None" at module level). Every frame context asks it.
bool pydevd_breakpoint_in(pybind11::handle file, pybind11::handle first_line, pybind11::handle last_line,
                          pybind11::handle func_name);

}  // namespace vexil::misc

namespace vexil::globals_registry {

// The one registry of the replacements put into outside code (utils.globals_registry):
// patch sets owner.name = func and records func; is_registered tells a recorded one.
void patch(pybind11::handle owner, const char* name, pybind11::handle func);
bool is_registered(pybind11::handle obj);

}  // namespace vexil::globals_registry

namespace vexil::pydevd {

// The forms in which the loaded pydevd offers the points that differ between its releases.
enum class StackText { none, frame, frames_list };  // make_thread_stack_str(frame, ...) or (py_db, frames_list)
enum class FileToClient { none, norm, map };        // norm_file_to_client(f) or map_file_to_client(f) -> (f, applied)
struct Form {
    StackText stack_text = StackText::none;
    FileToClient file_to_client = FileToClient::none;
    bool line_breakpoint = false;      // _pydevd_bundle.pydevd_breakpoints.LineBreakpoint exists
    bool breakpoint_id_first = false;  // LineBreakpoint(breakpoint_id, line, ...)
    bool wait_suspend_message = false; // do_wait_suspend(..., send_suspend_message)
    const char* clear_skip_caches = nullptr;  // the debugger's method name, or none
};

// pydevd's module when the process has loaded it (never imported here), else None; its global
// debugger, None without one; a module of its bundle (None when pydevd is not loaded).
pybind11::object pydevd_module();
pybind11::object global_debugger();
pybind11::object bundle(const char* name);
// The form of the loaded pydevd, looked at once per debugger object.
const Form& form(pybind11::handle debugger);
// Logs once, at WARNING, that a feature is off because the debugger lacks a point; true the
// first time.
bool warn_missing(const char* feature, const char* point);

// The debugger's breakpoint table (file -> line -> LineBreakpoint; the live object).
pybind11::object breakpoint_table(pybind11::handle debugger);
// Whether the table holds a line breakpoint of `file` (the table's own key) between `first` and
// `last` (both included) whose function name equals `func_name`.
bool line_breakpoint_in(pybind11::handle debugger, pybind11::handle file, long first, long last,
                        pybind11::handle func_name);
// The same question put to a table (None: no table).
bool line_breakpoint_in_table(pybind11::handle table, pybind11::handle file, long first, long last,
                              pybind11::handle func_name);
// The global debugger's table (its `breakpoints`), None without a debugger; found again only when
// a namespace it was found through has changed since the last call.
pybind11::object global_breakpoint_table();
// Whether the IDE's handshake chose breakpoints by id (the command text then starts with one).
bool breakpoints_by_id(pybind11::handle debugger);
// Applies one protocol command in the calling thread, as if the IDE had sent it.
void send_command(pybind11::handle debugger, long cmd_id, long seq, pybind11::handle text);
// A breakpoint command field with pydevd's escapes for tab and line break ("None" for None);
// None when the text holds a character no escape exists for.
pybind11::object encode_field(pybind11::handle value);
pybind11::object make_line_breakpoint(pybind11::handle debugger, pybind11::handle breakpoint_id, pybind11::handle line,
                                      pybind11::handle condition, pybind11::handle func_name,
                                      pybind11::handle expression, pybind11::handle suspend_policy,
                                      pybind11::handle hit_condition, pybind11::handle is_logpoint);
// The name under which the IDE knows a file.
pybind11::object file_to_client(pybind11::handle debugger, pybind11::handle path);
void clear_skip_caches(pybind11::handle debugger);
// The debugger traces the frame and its callers, which run in `thread`: each gets the thread's
// own tracer (pydevd's global dispatch until the thread has one).
void trace_frame_and_callers(pybind11::handle debugger, pybind11::handle frame, pybind11::handle thread);
// Stops the calling thread in the debugger's wait loop at `frame` (a "line" stop for the reason
// given, the IDE told of it); returns once the thread is resumed.
void stop_at_line(pybind11::handle debugger, pybind11::handle thread, pybind11::handle frame, long stop_reason);
// Tells the IDE again that `thread` stands suspended where the debugger holds it (a suspension
// made while its message was withheld); false when the debugger holds no frames of the thread.
bool announce_suspension(pybind11::handle debugger, pybind11::handle thread);
// Drops the debugger's per-function skip-cache entries of one file (a reload made new code).
void forget_file_caches(pybind11::handle file);
// Enters files' base names (an iterable of texts) among the debugger's own files (kind 2),
// which it neither traces nor steps into. ImportError when pydevd is not loaded.
void dont_trace(pybind11::handle base_names);
// Records in the debugger's frame-skip cache that a function holds breakpoints (1), under the
// (first line, name, file) key and, when `code` is given, under the function's code object (the
// key this pydevd uses). ImportError when pydevd is not loaded.
void mark_has_breakpoints(pybind11::handle first_line, pybind11::handle name, pybind11::handle file,
                          pybind11::handle code);
// Attaches the process to a debugger listening at host:port without suspending it, breakpoints
// by line; the debugger.
pybind11::object attach(pybind11::handle host, pybind11::handle port);

// Whether the loaded pydevd traces with its compiled tracer (its Python tracer class is then
// not the one in use, and the compiled one cannot be patched).
bool uses_compiled_tracer();
// A thread's debugger id (None until pydevd gave it one), and whether pydevd holds it suspended.
pybind11::object thread_id(pybind11::handle thread);
bool is_suspended(pybind11::handle thread);
// pydevd_tracing.TracingFunctionHolder when loaded (an empty object otherwise).
pybind11::object tracing_holder();
// The trace function the debugger gives the calling thread (each thread has its own), or None
// when the debugger offers none.
pybind11::object thread_trace_function(pybind11::handle debugger);

// Start-up preparation while pydevd is loaded: pydevd imported (None when it cannot be), its
// speed-ups off and its monkey module's error log quiet, its tracing entry points guarded.
pybind11::object import_pydevd();
void prepare_monkey();
void guard_tracing_entry_points();

}  // namespace vexil::pydevd

namespace vexil::threads {

// The scope every ManagedThread runs its target in: `make_guard()` returns a new context manager
// for each run (the reloader guard of the errors module, which sits above the helpers; the
// package body installs it before any module of the library runs). Kept for the process.
void set_target_guard(pybind11::object make_guard);

// The ManagedThread class, and whether a thread is one.
pybind11::object managed_thread();
bool is_managed_thread(pybind11::handle thread);
// Whether a thread is one of the engine's own: an EngineThread (ManagedThread derives from it).
bool is_engine_thread(pybind11::handle thread);

// The program does not see the engine's threads: once hide_engine_threads has run (the run does
// it before the program starts), threading.enumerate, threading.active_count, _thread._count
// sys._current_frames and faulthandler's dumps of every thread leave out every
// EngineThread and every thread given to `hide`, which
// takes a thread, or a callable returning the threads it names at the time of each look (for
// threads that a library starts on its own later). The engine's own walks over every thread call
// all_threads and all_current_frames, the interpreter's functions.
void hide(pybind11::object thread_or_source);
// Takes a thread of the engine out of threading's `_dangling`, which the standard test helpers'
// leak checks compare (hide does it for the threads it is given; a thread that runs the user's
// hooks stays in sight, for the debugger's thread list, but is no leak of the program's).
void leave_out_of_leak_checks(pybind11::handle thread);
void hide_engine_threads();
// The dumps that faulthandler makes from C outside a call of the program (a crash, a signal given
// to register, dump_traceback_later) leave out the threads that were the engine's at the last
// look: each engine thread looks as it starts, and the engine looks again after it starts
// threads of a library's (its file watcher's observer and emitters).
void note_engine_threads();
// The idents of the engine's threads that are running now (those the program does not see).
pybind11::set engine_thread_idents();
// A forked child forgets the imports the engine's threads had under way at the fork
// (threads_forked_imports.cpp): set up once, by hide_engine_threads.
void forget_engine_imports_in_forked_children();
// How many threads the program sees (its main thread among them).
std::size_t program_thread_total();
pybind11::list all_threads();
pybind11::dict all_current_frames();

// While the engine handles a save (or starts its watching) its threads take the interpreter lock
// many times: a thread that waits for the lock gets it once the running one has held it for the
// switch interval, and with several busy threads of the program each hand-over costs that
// interval times the waiting threads. A PromptHandOver scope, entered with the lock held, keeps
// the interval short (kPromptSwitchSeconds) while any scope of any thread is open, and gives the
// program its own interval back when the last one closes (unless the program set one meanwhile).
constexpr double kPromptSwitchSeconds = 0.0005;
class PromptHandOver {
public:
    PromptHandOver();
    ~PromptHandOver();
    PromptHandOver(const PromptHandOver&) = delete;
    PromptHandOver& operator=(const PromptHandOver&) = delete;
    // Whether a scope is open in any thread: the interval is then not the program's own, and a
    // program thread lets the lock go within it however busy it is.
    static bool any_open();

private:
    unsigned generation_;  // the process's count of forks at the opening (a child starts anew)
};

// The debugger's id of a thread, waited for a short while: wait_for_debugger_id_by_ident gives
// the id (the thread's ident while there is none), wait_for_debugger_id whether it has one.
pybind11::object wait_for_debugger_id_by_ident(pybind11::object thread);
bool wait_for_debugger_id(pybind11::object thread);

}  // namespace vexil::threads

namespace vexil::terminal {

// utils.terminal.print_error (red, to the error stream the terminal picks) and print_user (in
// the accent colour, through print).
void print_error(pybind11::handle text);
pybind11::object error_stream();  // the stream that print_error writes to
void print_user(pybind11::handle text);
void print_warning(pybind11::handle text);  // print_error of the text in the accent colour

// utils.terminal.colored(text, color) (colour only when the standard output is a terminal,
// unless NO_COLOR or FORCE_COLOR says otherwise) and ACCENT_COLOR.
pybind11::str colored(pybind11::object text, pybind11::object color);
pybind11::object accent_color();

}  // namespace vexil::terminal

namespace vexil::platform_info {

// The kind tests of utils.platform_info: they read the module's __platform__ at each call.
bool is_windows();
bool is_darwin();

// utils.platform_info.uses_forward_slash(): where the build says so, the interpreter's path
// module is made to use "/" as its separator.
void uses_forward_slash();

// A fact of the module by its name (PATH_LIST_SEPARATOR, ...), read at the time of the call.
pybind11::object fact(const char* name);

}  // namespace vexil::platform_info

namespace vexil::frame_utils {

// utils.frame_utils.iter_frames(frame): the frame and its callers, without the debugger's,
// the import system's and the engine's own frames.
pybind11::object iter_frames(pybind11::object frame);
// The same walk with each kind of frame passed over only when its switch says so.
pybind11::object iter_frames(pybind11::object frame, bool skip_pydev, bool skip_import_machinery, bool skip_engine);

// Whether a frame is one of the standard import system's or module runner's (by its real file).
bool is_import_machinery_frame(pybind11::handle frame);

// The function utils.frame_utils.get_frame_scope (the scope of the calling frame up to a named one).
pybind11::object get_frame_scope_function();

// utils.frame_utils.write_back_locals(frame): the frame's locals dictionary written back into its
// fast locals (PyFrame_LocalsToFast with clear: names missing from the dictionary are unbound).
void write_back_locals(pybind11::handle frame);

}  // namespace vexil::frame_utils

namespace vexil::source_reader {

// utils.source_reader.read_source(path): the file's text as the interpreter's loader reads it.
pybind11::object read_source(pybind11::object path);

}  // namespace vexil::source_reader

namespace vexil::traceback_utils {

// utils.traceback_utils.last_tb_for_file(tb, path).
pybind11::object last_tb_for_file(pybind11::object tb, pybind11::object path);

}  // namespace vexil::traceback_utils

namespace vexil::ast_utils {

// The syntax-tree helpers of utils.ast_utils (the core library's, not the fast library's).
pybind11::object parse_source(pybind11::object source, pybind11::object filename);  // mode "exec"
// The same for a text whose load showed the parser's warnings already: none is shown again.
pybind11::object parse_source_again(pybind11::object source, pybind11::object filename);
pybind11::object body_of(pybind11::object source);
pybind11::object eval_node(pybind11::object node, pybind11::object path, pybind11::object globals,
                           pybind11::object locals);
pybind11::object exec_module_source(pybind11::object node, pybind11::object path, pybind11::object globals,
                                    pybind11::object locals, bool future_annotations);
pybind11::object line_range_visitor(pybind11::handle node);
// Whether the node is a call or holds one anywhere below it.
bool contains_call(pybind11::handle node);

}  // namespace vexil::ast_utils

namespace vexil::code_utils {

// utils.code_utils.nested_code(code) and functions_using_code(code, globals).
pybind11::object nested_code(pybind11::object code);
pybind11::set functions_using_code(pybind11::object code, pybind11::object globals);

// The marshalled value in `size` bytes at `data`, read as marshal.loads reads it (its audit
// event included) without the call through the module.
pybind11::object unmarshal(const char* data, Py_ssize_t size);

}  // namespace vexil::code_utils

namespace vexil::hashing {

// utils.hashing.md5_hex: the MD5 digest of a text (UTF-8) or bytes, as hexadecimal text.
pybind11::object md5_hex(pybind11::handle source);
// utils.hashing.md5_hex_of: the digest of a path's text as the file system names it (a name
// that is not UTF-8 by its own bytes): the key of a file's cache entry.
pybind11::object md5_hex_of_path(pybind11::handle path);
// utils.hashing.md5_hex_of_module: the digest of a path (as md5_hex_of reads it) together with a
// module's dotted name: the key of a source model's cache entry. A model holds the name its file
// was loaded under, and one file can be loaded under two (a script run as the main module in one
// run and imported by its name in another; a multiprocessing child's "__mp_main__"): each name
// has an entry of its own.
pybind11::object md5_hex_of_module(pybind11::handle path, pybind11::handle name);

}  // namespace vexil::hashing
