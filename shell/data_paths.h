#pragma once

#include <string>

// Where the program reads the data it was installed with, and where it writes the files it
// keeps beside itself (country database, trace log, socksifier log).
//
// A program in `<prefix>/bin` with `<prefix>/share/veilstrand/` beside it is installed: its
// folder belongs to the system and it writes nothing there. Run from a folder of its own (a
// build tree, an unpacked archive), it writes beside itself when that folder is the effective
// user's and writable by them. Everything else goes to the user's data folder.

inline constexpr const char kCountryDatabaseFileName[] = "ccodes.txt";

// $XDG_DATA_HOME/Veilstrand (default ~/.local/share/Veilstrand); nothing is created.
std::string UserDataDirectory();

// The installed data folder of a program in `programDir` (`programDir`/../share/veilstrand)
// when it exists, else empty.
std::string InstalledDataDirectory(const std::string& programDir);

// The folder a program in `programDir` writes its files into: `programDir` when it is not
// installed and that folder is the effective user's and writable by them, else
// UserDataDirectory(), created 0700 when missing.
std::string WritableDirectory(const std::string& programDir);

// The country database of a program in `programDir`: the installed data folder's, else the one
// beside the program, else the one in WritableDirectory(), which is where the embedded copy is
// written when it does not exist.
std::string CountryDatabasePath(const std::string& programDir);

// `fileName` in the running program's WritableDirectory(); empty when the program's folder
// cannot be found.
std::string WritableFilePath(const char* fileName);
