#pragma once

#include <string>
#include <utility>
#include <vector>

class QWidget;

// The country database: names and two-letter codes, read once at start-up from "ccodes.txt"
// (installed with the program, or beside it; else written from the embedded copy into the
// folder the program writes to) and only read afterwards, from any thread, without a lock.
class CCountryList {
public:
    // Loads the program's CountryDatabasePath(). False when there is no usable file (after
    // telling the user through `parent`); true also after a read error in mid-file.
    bool LoadCountryList(QWidget* parent);
    // The same for the file at `path`, written from the embedded copy when it does not exist.
    bool LoadCountryList(QWidget* parent, const std::string& path);

    int GetCount() const { return static_cast<int>(entries_.size()); }
    const std::string& GetName(int index) const {
        return entries_[static_cast<size_t>(index)].first;
    }
    const std::string& GetCode(int index) const {
        return entries_[static_cast<size_t>(index)].second;
    }
    // Name of the first entry with exactly this code; "Unknown" when none has it.
    std::string FindName(const std::string& code) const;

private:
    void AddLine(std::string_view line);

    std::vector<std::pair<std::string, std::string>> entries_;  // (name, code) in file order
};

// The program's country list.
extern CCountryList countryList;

// The filter text ("US\nDE\n") as the vendor's list service takes it: 'US','DE'. Splits at line
// feeds only, skipping empty pieces; "" for an empty text.
std::string MakeCountryParam(const std::string& filterText);
