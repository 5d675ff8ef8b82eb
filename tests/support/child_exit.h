#pragma once

namespace test {

// Waits for the child `pid` to end, within a generous bound: its exit status, 128 + the signal
// number when a signal ended it, -1 when it did not end in time (it is killed then) or there is
// none (`pid` not above 0). `pid` becomes -1: the child is reaped.
int WaitForChildExit(int& pid);

}  // namespace test
