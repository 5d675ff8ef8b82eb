#pragma once

// 1 when the program runs on a supported system (Linux), else tells the user and returns 0.
int CheckOperatingSystem();

// Writes the product, system and toolkit versions to the trace log.
void LogSystemInfo();
