// Lets other threads run during a long loop of C API calls. Such a loop runs no Python bytecode,
// so the interpreter never hands the lock to another thread while it runs; on a big netlist it
// would keep every other thread waiting for many switch intervals.
//
// A call makes one Yielding when it starts and calls yield_point() once per step of its loops.
// Every few steps that reads a steady clock, and once one and a half switch intervals
// (sys.getswitchinterval(), read when the call starts) have passed since the start or the last
// yield, it lets go of the lock and takes it back. A thread waiting for the lock asks for it
// after a switch interval of waiting, and the interpreter then hands it the lock at our next
// release. A release that nobody asked for is taken back at once, but it wakes a waiting thread,
// which starts its interval of waiting anew: the half interval more lets that interval end, even
// for a thread slow to wake, before our next release. Letting go more often would keep restarting
// it, and so hand the lock over later, or never.
//
// Call yield_point() only where the loop holds strong references to every object it uses
// afterwards: meanwhile other threads run, and may change or free anything else, exactly as
// they could during a Python loop.
//
// A daemon thread that takes the lock back while the interpreter finalizes is ended there with
// pthread_exit; the forced unwind passes our frames by (src/runtime/finalizing_unwind.cpp), so
// nothing here may rely on running when the lock cannot be taken back.
#pragma once

#include <chrono>
#include <cstdint>

namespace rt {

class Yielding {
   public:
    Yielding() : interval_(pace()), since_(Clock::now()) {}
    Yielding(const Yielding&) = delete;
    Yielding& operator=(const Yielding&) = delete;

    void yield_point() {
        if (++steps_ % kStepsBetweenClockReads != 0) return;
        if (Clock::now() - since_ < interval_) return;
        PyThreadState* state = PyEval_SaveThread();
        PyEval_RestoreThread(state);
        since_ = Clock::now();
    }

   private:
    using Clock = std::chrono::steady_clock;

    static Clock::duration pace() {
        double interval = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.5 * interval));
    }

    // Steps of even the cheapest loop (a deep copy of small items) take a good fraction of the
    // clock's cost, so it is read once in this many.
    static constexpr std::uint32_t kStepsBetweenClockReads = 32;

    Clock::duration interval_;
    Clock::time_point since_;
    std::uint32_t steps_ = 0;
};

}  // namespace rt
