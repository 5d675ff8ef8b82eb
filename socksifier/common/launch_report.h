#pragma once

// How a caller of vss learns why vss did not start the application: it passes the write end of
// a pipe and names that descriptor's number in this variable. vss then writes its refusal there
// (one "vss: ..." line) instead of on standard error, and the pipe closes when the application
// is exec'd: end of file without a line means it was started. The variable never reaches the
// application.
#define VS_REPORT_VARIABLE "VEILSTRAND_LAUNCH_REPORT"
