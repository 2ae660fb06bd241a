#pragma once

// While the program works and the user waits (a mount once its password dialog has closed, a
// new volume being made, a dismount), the pointer says so, and what a dialog covered is painted
// again before the work begins instead of staying on the screen.
//
// BusyWork marks such a stretch of work; within it, a dialog that hands over to the work calls
// showBusyFromNowOn() as it closes. Whatever was shown busy within the stretch ends with it.
class BusyWork
{
public:
    explicit BusyWork(bool busyAtOnce);
    ~BusyWork();
    BusyWork(const BusyWork&) = delete;
    BusyWork& operator=(const BusyWork&) = delete;

private:
    int m_outer; // how many were shown busy before this stretch began
};

// Shows the busy pointer and paints what waits to be painted; ended by the stretch of work it
// is in (nothing, outside of one).
void showBusyFromNowOn();
