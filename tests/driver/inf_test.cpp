// The installation information: it binds the driver to the instrument's own
// ids, creates the one setting the driver requires and asks for KMDF 1.9, as
// current kits expect a package: locked down, run from the driver store, with
// no framework co-installer.

#include <gtest/gtest.h>

#include "instrument/description.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Sections of lines, comments and surrounding blanks removed, %strings% not expanded.
using Inf = std::map<std::string, std::vector<std::string>>;

// A carriage return counts as a blank, so a file with CRLF line ends reads the same as one with
// LF.
std::string trim(const std::string& s)
{
    auto b = s.find_first_not_of(" \t\r");
    auto e = s.find_last_not_of(" \t\r");
    // Testing b alone is enough, because one non-blank character makes both searches succeed. "  a
    // b " gives b = 2 and e = 4, hence the three characters "a b".
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Blanks inside quotes go too. Stored and expected lines both pass through here, so spacing never
// decides a match.
std::string squeeze(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c != ' ' && c != '\t') out += c;
    }
    return out;
}

// An unreadable file records a failure but does not stop the test; the map then comes back empty
// and the later lookups fail as well.
Inf readInf(const char* path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    Inf inf;
    std::string section, line;
    while (std::getline(in, line)) {
        // A semicolon starts a comment only outside quotes: A = "x;y" ; note keeps "x;y" and loses
        // the note. The quote state starts afresh on each line.
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            if (line[i] == ';' && !quoted) {
                line.resize(i);
                break;
            }
        }
        // Trimming follows the comment cut, so that "[Version] ; note" still ends in a bracket and
        // is taken as a header.
        line = trim(line);
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            section = lower(trim(line.substr(1, line.size() - 2)));
            // Registers the section even if no line follows. A repeated header adds to the same
            // list.
            inf[section];
            continue;
        }
        inf[section].push_back(squeeze(line));
    }
    return inf;
}

bool hasLine(const Inf& inf, const std::string& section, const std::string& line)
{
    auto it = inf.find(lower(section));
    if (it == inf.end()) return false;
    // The whole line must match, case included: "PnpLockdown=10" does not satisfy "PnpLockdown=1".
    // Only section names ignore case.
    return std::find(it->second.begin(), it->second.end(), squeeze(line)) != it->second.end();
}

TEST(Installation, BindsTheInstrumentsVendorAndProductIds)
{
    auto inf = readInf(CORVANE_INF_PATH);
    const auto descriptor = instrument::defaultInstrument().deviceDescriptor;
    ASSERT_GE(descriptor.size(), 12u);
    char id[40];
    // Each id is stored low byte first, so the higher index is printed first: bytes 34 12 at
    // offsets 8 and 9 give VID_1234.
    std::snprintf(id, sizeof id, "USB\\VID_%02X%02X&PID_%02X%02X", descriptor[9], descriptor[8], descriptor[11],
                  descriptor[10]);
    EXPECT_TRUE(hasLine(inf, "Manufacturer", "%ManufacturerName%=Corvane,NTamd64"));
    EXPECT_TRUE(hasLine(inf, "Corvane.NTamd64", std::string("%DeviceDesc%=Corvane_Install,") + id)) << id;
}

TEST(Installation, CreatesMaximumTransferSizeAsADwordInTheParametersKey)
{
    auto inf = readInf(CORVANE_INF_PATH);
    EXPECT_TRUE(
        hasLine(inf, "Corvane_Install.NT.Services", "AddService=corvane,%SPSVCINST_ASSOCSERVICE%,Corvane_Service"));
    EXPECT_TRUE(hasLine(inf, "Corvane_Service", "ServiceBinary=%13%\\corvane.sys"));
    EXPECT_TRUE(hasLine(inf, "Corvane_Service", "AddReg=Corvane_Parameters_AddReg"));
    EXPECT_TRUE(hasLine(inf, "Corvane_Parameters_AddReg", "HKR,Parameters,MaximumTransferSize,%REG_DWORD%,0"));
    // Tokens stay unexpanded, so the line above proves only that the name is used; its value has
    // to be checked here.
    EXPECT_TRUE(hasLine(inf, "Strings", "REG_DWORD=0x00010001"));
}

TEST(Installation, AsksForKmdf19FromTheSystemWithNoCoInstaller)
{
    auto inf = readInf(CORVANE_INF_PATH);
    EXPECT_TRUE(hasLine(inf, "Corvane_Install.NT.Wdf", "KmdfService=corvane,Corvane_WdfSection"));
    EXPECT_TRUE(hasLine(inf, "Corvane_WdfSection", "KmdfLibraryVersion=1.9"));
    // Scans every section, since finding the expected lines would not rule out extra ones.
    // Comments are already stripped and cannot trip it.
    for (const auto& [section, lines] : inf) {
        EXPECT_EQ(lower(section).find("coinstallers"), std::string::npos) << section;
        for (const auto& line : lines) {
            EXPECT_EQ(lower(line).find("coinstaller"), std::string::npos) << section << ": " << line;
        }
    }
}

TEST(Installation, IsLockedDownAndRunsFromTheDriverStore)
{
    auto inf = readInf(CORVANE_INF_PATH);
    EXPECT_TRUE(hasLine(inf, "Version", "PnpLockdown=1"));
    EXPECT_TRUE(hasLine(inf, "DestinationDirs", "DefaultDestDir=13"));
    // Indexing bypasses the lowering in hasLine, so the key must be written in lower case. With
    // the line found above, a count of one leaves no room for another destination.
    ASSERT_EQ(inf["destinationdirs"].size(), 1u) << "every file goes to the driver store";
    EXPECT_TRUE(hasLine(inf, "SourceDisksFiles", "corvane.sys=1"));
    EXPECT_EQ(inf["sourcedisksfiles"].size(), 1u) << "the package carries the driver alone";
}

}  // namespace
