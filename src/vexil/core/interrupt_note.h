// The engine's note of an interrupt beside python's own SIGINT handler (interrupt_note.cpp).
#pragma once

namespace core {

// Puts a native handler in front of the interpreter's own handler of SIGINT, whose Python
// handler (the default, which raises KeyboardInterrupt) stays the one the program sees and that
// acts. After an interrupt `note(argument)` is called in the main thread with the interpreter
// lock held, once the interpreter takes its pending calls. `argument` must outlive the process.
void note_interrupts(void (*note)(void*), void* argument);

// In a forked child: the interpreter's own handler again, as in a child of python.
void stop_noting_interrupts();

}  // namespace core
