// Blocking use of a back end for the one-shot commands: open by pipe name,
// run an operation to its end, and turn what cannot be done into an error.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "backend.h"

namespace corvane::ctl {

// A failure that ends a command; main prints it and exits with status 1.
class CtlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "129", "0x81" and "\129" all name IN endpoint 1 ("\129"); anything else is
// taken as the pipe name it is. "" opens no pipe.
std::string pipeName(const std::string& text);

// An open handle, closed when it goes.
class Handle {
public:
    Handle(Backend& backend, HandleId id, std::string path) : backend_(&backend), id_(id), path_(std::move(path)) {}
    ~Handle()
    {
        if (backend_) backend_->close(id_);
    }
    Handle(Handle&& other) noexcept : backend_(other.backend_), id_(other.id_), path_(std::move(other.path_))
    {
        other.backend_ = nullptr;
    }
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HandleId id() const { return id_; }
    const std::string& path() const { return path_; }

private:
    Backend* backend_;
    HandleId id_;
    std::string path_;
};

class Session {
public:
    Session(Backend& backend, size_t deviceIndex, std::optional<std::string> path = std::nullopt)
        : backend_(backend), deviceIndex_(deviceIndex), path_(std::move(path))
    {}

    Backend& backend() { return backend_; }

    // The interface path of the chosen instrument; CtlError if there is none.
    std::string devicePath();

    // Opens the instrument with a pipe name (see pipeName); CtlError with the
    // status when the open fails.
    Handle open(const std::string& pipe);

    IoResult ioctl(const Handle& handle, uint32_t code, const Bytes& input, size_t outputLength);
    IoResult read(const Handle& handle, size_t length);
    IoResult write(const Handle& handle, const Bytes& data);

    // Waits for an operation; one that cannot finish is cancelled, collected
    // and reported as a CtlError naming what.
    IoResult finish(OpId op, const std::string& what);

private:
    Backend& backend_;
    size_t deviceIndex_;
    std::optional<std::string> path_;
};

// "STATUS_SUCCESS (0x00000000), win32 0, information 7"
std::string describeResult(const IoResult& result);

// A hex dump with offsets, 16 bytes a line.
std::string hexDump(const uint8_t* data, size_t length, size_t maxBytes = 4096);

}  // namespace corvane::ctl
