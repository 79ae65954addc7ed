#pragma once
// Interrupt (Ctrl-C) and terminate requests, delivered to whoever listens
// instead of ending the process. Start must run on the main thread before
// any other thread exists, so that every thread inherits the blocked mask
// and only the receiving thread ever sees the two signals.

#include <functional>
#include <memory>

namespace mirro::signals {

void Start();

using Receiver = std::function<void(int signal)>;
// Every request from now on reaches receiver (on the receiving thread)
// until the returned handle is dropped. When a request came before, the
// first one reaches receiver at once, on the subscribing thread: a stop
// asked for while the program was still starting up still stops it.
std::shared_ptr<void> Subscribe(Receiver receiver);

// Hands a request to the receivers as if the signal had arrived.
void Deliver(int signal);

}  // namespace mirro::signals
