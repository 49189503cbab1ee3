// Long calculations stay answerable: a loop that may run for seconds calls
// check_interrupt() once per step (it costs a flag test), so that Ctrl-C
// stops it with KeyboardInterrupt and an interpreter that is exiting stops a
// calculation still running in a daemon thread before the thread is torn
// down.  Free of binding types: calculation code may call it, with or
// without the GIL (inside a GilRelease scope it takes the lock to look, at
// most every 20 ms).
#pragma once

namespace velanor {

// Throws the pending Python exception (KeyboardInterrupt, or whatever a
// signal handler raised) when a signal arrived, and SystemExit in a thread
// other than the main one once the interpreter has begun to exit.
void check_interrupt();

}  // namespace velanor
