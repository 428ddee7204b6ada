// The script language: one operation a line on named handles and named
// pending operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_forms.h"

namespace corvane::ctl {

enum class ScriptOp { Open, Close, Ioctl, Read, Write, Wait, Cancel, Frames, Unplug };

const char* scriptOpName(ScriptOp op);

struct ScriptLine {
    int line = 0;  // 1-based line number in the file
    ScriptOp op = ScriptOp::Open;
    std::string handle;               // open, close, ioctl, read, write
    std::optional<std::string> pipe;  // open: the pipe name, if given
    uint32_t code = 0;                // ioctl
    Bytes input;                      // ioctl in=
    size_t outputLength = 0;          // ioctl out=
    size_t length = 0;                // read
    Bytes data;                       // write
    std::optional<std::string> as;    // ioctl, read, write: started pending under this name
    std::string target;               // wait, cancel: the pending operation's name
    uint32_t frames = 0;              // frames
};

struct ScriptError {
    int line = 0;
    std::string message;
};

using ParsedScript = std::variant<std::vector<ScriptLine>, ScriptError>;

// Parses a whole script before anything runs, so that a typo on the last line
// does not leave a half-run script behind. Blank lines and lines whose first
// non-blank character is # are skipped.
ParsedScript parseScript(const std::string& text);

// Most frames one "frames" line may ask for (about 17 minutes of bus time).
constexpr uint32_t kMaxScriptFrames = 1000000;

}  // namespace corvane::ctl
