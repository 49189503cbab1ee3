// Letting other Python threads run while a calculation works on plain numbers.
//
// A GilRelease scope releases Python's global interpreter lock (when this
// thread holds it) and takes it back at the end of the scope, also when an
// exception leaves it.  Inside the scope the code must touch no Python object
// and call nothing that does (a material function, an ambient function or a
// callback given from Python is called outside it); check_interrupt() may be
// called inside.  Free of binding types: calculation code may use it.
#pragma once

namespace velanor {

class GilRelease {
public:
    GilRelease();
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    void* state_ = nullptr;  // the thread state saved while the lock is released
};

}  // namespace velanor
