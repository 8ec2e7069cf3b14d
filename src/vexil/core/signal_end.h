// The end that a signal with the default action still brings under the engine (signal_end.cpp).
#pragma once

namespace core {

// Called once the Core's handler is installed for `number` in place of the default action: a
// signal that the handler cannot take in time still ends the process by that action.
void guarantee_default_end(int number);

// The Core's handler has begun to take `number`; it ends the process itself.
void default_end_begun(int number);

}  // namespace core
