/*
 * Talks to a device driver through overlapped Win32 I/O and hands callers small numeric ids in
 * place of system handles and pending operations. Starting an operation allocates an Operation,
 * passes its buffers to the system and files it under a new id; waiting, peeking or the destructor
 * later collects the result through finish(). Collection is also the moment when a file handle
 * that the caller has already closed may really be closed. Callers collect a result first and
 * release the id afterwards, because releasing a running operation does nothing. No locking is
 * done here, so calls on one back end must not overlap.
 */
#include "windows_backend.h"

#include <windows.h>
#include <setupapi.h>
#include <initguid.h>

#include "protocol.h"  // after initguid.h: instantiates GUID_DEVINTERFACE_CORVANE here
#include "status.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace corvane::ctl {
namespace {

std::wstring widen(const std::string& text)
{
    // MultiByteToWideChar fails on a source length of zero, so empty text is answered here. With
    // an explicit length no terminator is counted: "abc" gives a length of 3.
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t* text)
{
    // A source length of -1 makes the count include the terminator: "abc" gives 4, and the last
    // element is dropped below. A count of 1 is an empty string and 0 a failed conversion; both
    // give an empty result.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string result(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    result.pop_back();  // the NUL
    return result;
}

// The NT status behind the last failure of a Win32 call: kernel32 records it
// in the thread's last-status slot together with the Win32 error. Where ntdll
// does not offer it, the Win32 error is mapped back.
uint32_t lastNtStatus(DWORD error)
{
    using GetLastNtStatus = LONG(NTAPI*)();
    // Looked up once, on the first call; null when the export is absent.
    static const auto get = reinterpret_cast<GetLastNtStatus>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
    if (get) {
        // A zero status would make a failed call look like a success, so it counts as nothing
        // recorded and the Win32 error is mapped instead.
        const auto status = static_cast<uint32_t>(get());
        if (status != 0) return status;
    }
    return statusFromWin32(error);
}

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return handle_; }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE)
    {
        // Win32 has two values for "no handle": CreateFile fails with INVALID_HANDLE_VALUE,
        // CreateEvent with null. Neither may reach CloseHandle.
        if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet()
    {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

enum class Kind { Read, Write, Ioctl };

// One overlapped operation. Its OVERLAPPED and buffers stay put until the
// system has finished with them.
struct Operation {
    // Borrowed: the back end's handle tables own the file, and it has to stay open until this
    // operation is finished.
    HANDLE file = INVALID_HANDLE_VALUE;
    Kind kind = Kind::Read;
    OVERLAPPED overlapped{};
    OwnedHandle event;
    // A copy of the caller's bytes, since the system may still read them after the start call has
    // returned.
    Bytes input;
    Bytes buffer;
    bool finished = false;
    IoResult result;
};

class WindowsBackend final : public Backend {
public:
    explicit WindowsBackend(unsigned timeoutMs) : timeoutMs_(timeoutMs) {}

    ~WindowsBackend() override
    {
        // Cancelling is just a request, so each running operation is then waited for, up to the
        // timeout. One that still has not ended is deliberately leaked, since freeing it would
        // leave the system writing to freed memory. The files are closed after this loop because
        // CancelIoEx needs them, and finish() may already have closed some of those in closing_.
        for (auto& [id, op] : ops_) {
            if (!op->finished) {
                CancelIoEx(op->file, &op->overlapped);
                if (!finish(*op, timeoutMs_)) op.release();  // the system may still write to it
            }
        }
        for (auto& [id, file] : handles_) CloseHandle(file);
        for (HANDLE file : closing_) CloseHandle(file);
    }

    std::string describe() const override { return "the corvane driver"; }

    std::vector<std::string> devicePaths() override
    {
        DeviceInfoSet set(
            SetupDiGetClassDevsW(&GUID_DEVINTERFACE_CORVANE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        std::vector<std::string> paths;
        if (set.get() == INVALID_HANDLE_VALUE) return paths;
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_DEVINTERFACE_CORVANE, index, &data)) break;
            DWORD needed = 0;
            // This call is expected to fail; it is made for the size it stores in needed.
            SetupDiGetDeviceInterfaceDetailW(set.get(), &data, nullptr, 0, &needed, nullptr);
            if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
            std::vector<unsigned char> storage(needed);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
            // SetupAPI wants the size of the fixed structure here, not that of the whole
            // allocation with its trailing path.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &data, detail, needed, nullptr, nullptr)) continue;
            paths.push_back(narrow(detail->DevicePath));
        }
        return paths;
    }

    OpenResult open(const std::string& path) override
    {
        OpenResult opened;
        const HANDLE file =
            CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            opened.result.win32 = error;
            opened.result.status = lastNtStatus(error);
            return opened;
        }
        // Ids count up and are not reused, so a stale id finds nothing, whereas Windows may give a
        // closed HANDLE value out again.
        const HandleId id = nextHandle_++;
        handles_[id] = file;
        opened.handle = id;
        return opened;
    }

    // A handle with operations still running stays open until they are done:
    // CancelIoEx needs it to find them, and the closed value could otherwise
    // be handed to the next CreateFile.
    void close(HandleId handle) override
    {
        const auto found = handles_.find(handle);
        // An unknown or already closed id is ignored, so closing twice is harmless.
        if (found == handles_.end()) return;
        const HANDLE file = found->second;
        handles_.erase(found);
        if (inUse(file))
            closing_.push_back(file);
        else
            CloseHandle(file);
    }

    OpId startIoctl(HandleId handle, uint32_t code, const Bytes& input, size_t outputLength) override
    {
        auto op = newOperation(handle, Kind::Ioctl);
        op->input = input;
        op->buffer.assign(outputLength, 0);
        // The byte count pointer is null because the call may return before the count is known;
        // finish() takes it from the OVERLAPPED.
        const BOOL done =
            DeviceIoControl(op->file, code, op->input.empty() ? nullptr : op->input.data(),
                            static_cast<DWORD>(op->input.size()), op->buffer.empty() ? nullptr : op->buffer.data(),
                            static_cast<DWORD>(op->buffer.size()), nullptr, &op->overlapped);
        return started(std::move(op), done);
    }

    OpId startRead(HandleId handle, size_t length) override
    {
        auto op = newOperation(handle, Kind::Read);
        op->buffer.assign(length, 0);
        const BOOL done = ReadFile(op->file, op->buffer.empty() ? nullptr : op->buffer.data(),
                                   static_cast<DWORD>(op->buffer.size()), nullptr, &op->overlapped);
        return started(std::move(op), done);
    }

    OpId startWrite(HandleId handle, const Bytes& data) override
    {
        auto op = newOperation(handle, Kind::Write);
        op->input = data;
        const BOOL done = WriteFile(op->file, op->input.empty() ? nullptr : op->input.data(),
                                    static_cast<DWORD>(op->input.size()), nullptr, &op->overlapped);
        return started(std::move(op), done);
    }

    IoResult peek(OpId id) override
    {
        Operation& op = operation(id);
        // A zero timeout turns finish() into a poll: it collects a completed operation and
        // otherwise returns at once.
        if (op.finished || finish(op, 0)) return op.result;
        IoResult now;
        now.status = nt::Pending;
        now.win32 = win32::IoPending;
        now.buffer = op.buffer;
        return now;
    }

    std::optional<IoResult> wait(OpId id) override
    {
        Operation& op = operation(id);
        // A timeout leaves the operation running and its id valid, so it can be waited for again
        // or cancelled.
        if (!op.finished && !finish(op, timeoutMs_)) return std::nullopt;
        return op.result;
    }

    std::string whyUnfinished() const override
    {
        return "no answer within " + std::to_string(timeoutMs_) + " ms (--timeout)";
    }

    IoResult cancel(OpId id) override
    {
        // The result describes the cancel request, not the operation. After a successful request
        // the operation still has to be collected, and it may have completed normally in the
        // meantime.
        Operation& op = operation(id);
        IoResult result;
        if (op.finished) {
            // Collected already: nothing left to cancel, and its handle may be gone.
            result.win32 = ERROR_NOT_FOUND;
            result.status = nt::NotFound;
        } else if (!CancelIoEx(op.file, &op.overlapped)) {
            const DWORD error = GetLastError();
            result.win32 = error;
            result.status = error == ERROR_NOT_FOUND ? nt::NotFound : lastNtStatus(error);
        }
        return result;
    }

    void release(OpId id) override
    {
        const auto found = ops_.find(id);
        // A running operation is kept, since the system still uses its OVERLAPPED and buffers.
        if (found != ops_.end() && found->second->finished) ops_.erase(found);
    }

    bool simulated() const override { return false; }
    void runFrames(uint32_t) override {}
    void unplug() override {}
    uint64_t virtualTimeUs() override { return 0; }

private:
    std::unique_ptr<Operation> newOperation(HandleId handle, Kind kind)
    {
        const auto found = handles_.find(handle);
        if (found == handles_.end()) throw std::logic_error("operation on a handle that is not open");
        auto op = std::make_unique<Operation>();
        op->file = found->second;
        op->kind = kind;
        // Manual-reset and initially unsignalled, so the wait in finish() does not consume the
        // signal. Each operation has its own event because several may run on the same file.
        op->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (op->event.get() == nullptr) throw std::runtime_error("CreateEvent failed");
        op->overlapped.hEvent = op->event.get();
        return op;
    }

    OpId started(std::unique_ptr<Operation> op, BOOL done)
    {
        // Read before other calls can overwrite the thread's last error.
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        if (!done && error != ERROR_IO_PENDING) {
            // Refused before anything was queued: the OVERLAPPED may never be
            // written, so the result comes from the call itself.
            settle(*op, lastNtStatus(error), error, 0);
        } else if (done) {
            // A call that completed at once has already signalled its event, so a zero wait is
            // enough to collect its status and byte count.
            finish(*op, 0);
        }
        // A refused operation gets an id too, so the caller meets the failure through wait() or
        // peek() like any other result.
        const OpId id = nextOp_++;
        ops_[id] = std::move(op);
        return id;
    }

    // Collects the result once the operation is done; false while it runs.
    bool finish(Operation& op, unsigned timeoutMs)
    {
        if (op.finished) return true;
        if (WaitForSingleObject(op.overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0) return false;
        DWORD bytes = 0;
        const BOOL ok = GetOverlappedResult(op.file, &op.overlapped, &bytes, FALSE);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        // For a finished request Internal holds the NT status and InternalHigh the number of bytes
        // transferred.
        uint32_t status = static_cast<uint32_t>(op.overlapped.Internal);
        if (!ok && status == nt::Success) status = lastNtStatus(error);
        // Settling must come before closeIfUnused(), which would otherwise still count this
        // operation as running and leave the file open.
        settle(op, status, error, op.overlapped.InternalHigh);
        closeIfUnused(op.file);
        return true;
    }

    // The operation's final result; a read or control code returns its buffer.
    static void settle(Operation& op, uint32_t status, DWORD error, uint64_t information)
    {
        op.finished = true;
        op.result.status = status;
        op.result.win32 = error;
        op.result.information = information;
        // The buffer is returned at its full requested length: a 64-byte read that received 10
        // bytes gives 64 bytes with information set to 10.
        if (op.kind != Kind::Write) op.result.buffer = op.buffer;
    }

    bool inUse(HANDLE file) const
    {
        // The destructor leaves null entries behind for operations it gave up on, hence the test
        // of op.
        for (const auto& [id, op] : ops_)
            if (op && !op->finished && op->file == file) return true;
        return false;
    }

    // Closes a handle the caller closed once its last operation is done.
    void closeIfUnused(HANDLE file)
    {
        const auto found = std::find(closing_.begin(), closing_.end(), file);
        // With two reads running on a closed file, the first to be collected returns here and the
        // second closes it.
        if (found == closing_.end() || inUse(file)) return;
        closing_.erase(found);
        CloseHandle(file);
    }

    Operation& operation(OpId id)
    {
        const auto found = ops_.find(id);
        if (found == ops_.end()) throw std::logic_error("unknown operation");
        return *found->second;
    }

    unsigned timeoutMs_;
    // A file is in handles_ while its id is open, and moves to closing_ if the caller closes it
    // with operations unfinished. It is never in both, so it is closed once.
    std::map<HandleId, HANDLE> handles_;
    std::vector<HANDLE> closing_;  // closed by the caller, operations still running
    std::map<OpId, std::unique_ptr<Operation>> ops_;
    HandleId nextHandle_ = 1;
    OpId nextOp_ = 1;
};

}  // namespace

std::unique_ptr<Backend> makeWindowsBackend(unsigned timeoutMs)
{
    return std::make_unique<WindowsBackend>(timeoutMs);
}

}  // namespace corvane::ctl
