/*
 * Wraps a Backend in blocking calls that return a finished IoResult or throw CtlError. A command
 * calls open for a Handle, which closes itself, and passes it to ioctl, read or write; each starts
 * an operation and leaves the waiting to finish. Text helpers for pipe names, results and dumps
 * stand beside them.
 */
#include "session.h"

#include <cstdio>
#include <sstream>

#include "data_forms.h"
#include "status.h"

namespace corvane::ctl {

std::string pipeName(const std::string& text)
{
    if (text.empty()) return "";
    // The backslash is dropped only for the number test: \0x81 becomes \129, while a name that is
    // no number returns with its backslash.
    const std::string digits = text[0] == '\\' ? text.substr(1) : text;
    if (auto number = parseNumber(digits, UINT32_MAX)) return "\\" + std::to_string(*number);
    return text;
}

std::string Session::devicePath()
{
    if (path_) return *path_;
    const auto paths = backend_.devicePaths();
    if (paths.empty()) throw CtlError("no instrument found (" + backend_.describe() + ")");
    // The index counts from 0, so with two instruments 2 is refused.
    if (deviceIndex_ >= paths.size())
        throw CtlError("no instrument number " + std::to_string(deviceIndex_) + ": found " +
                       std::to_string(paths.size()));
    return paths[deviceIndex_];
}

Handle Session::open(const std::string& pipe)
{
    const std::string path = devicePath() + pipeName(pipe);
    auto opened = backend_.open(path);
    if (!opened.handle) throw CtlError("cannot open " + path + ": " + describeResult(opened.result));
    return Handle(backend_, *opened.handle, path);
}

IoResult Session::finish(OpId op, const std::string& what)
{
    // A result with a failure status is returned too; only an operation that cannot finish throws,
    // and it is taken back first so that it is not left outstanding.
    if (auto result = backend_.collect(op)) return *result;
    backend_.takeBack(op);
    throw CtlError(what + " cannot finish: " + backend_.whyUnfinished() + "; cancelled");
}

IoResult Session::ioctl(const Handle& handle, uint32_t code, const Bytes& input, size_t outputLength)
{
    return finish(backend_.startIoctl(handle.id(), code, input, outputLength), "control request on " + handle.path());
}

IoResult Session::read(const Handle& handle, size_t length)
{
    return finish(backend_.startRead(handle.id(), length),
                  "read of " + std::to_string(length) + " bytes on " + handle.path());
}

IoResult Session::write(const Handle& handle, const Bytes& data)
{
    return finish(backend_.startWrite(handle.id(), data),
                  "write of " + std::to_string(data.size()) + " bytes on " + handle.path());
}

std::string describeResult(const IoResult& result)
{
    return statusName(result.status) + " (" + statusHex(result.status) + "), win32 " + std::to_string(result.win32) +
           ", information " + std::to_string(result.information);
}

std::string hexDump(const uint8_t* data, size_t length, size_t maxBytes)
{
    std::ostringstream out;
    // With 40 bytes and maxBytes 32 there are rows at 000000 and 000010, then "... 8 more bytes".
    const size_t shown = length < maxBytes ? length : maxBytes;
    for (size_t line = 0; line < shown; line += 16) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "  %06zx ", line);
        out << offset;
        for (size_t i = line; i < line + 16 && i < shown; ++i) out << ' ' << toHex(data + i, 1);
        out << '\n';
    }
    if (shown < length) out << "  ... " << (length - shown) << " more bytes\n";
    return out.str();
}

}  // namespace corvane::ctl
