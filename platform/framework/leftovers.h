// What the framework shows the leak checks of a machine: the objects still in
// its table, each by the few facts a check asks of it, and the pool, MDLs and
// mappings the driver still holds. The checks see this, not the tables or the
// objects' classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fw {

class Kernel;
class Object;

// One object still in the table: alive, or deleted and still referenced.
class Leftover {
public:
    explicit Leftover(std::shared_ptr<Object> object) : object_(std::move(object)) {}

    // A request the driver created (WdfRequestCreate): the driver's to delete.
    bool driverCreatedRequest() const;
    bool registryKey() const;
    // The device it serves (that device's handle), 0 for none.
    std::uintptr_t ownerDevice() const;
    bool deleted() const;
    long references() const;
    // "WDFREQUEST 0x100000000a30 (read)" and the like, made only for a report.
    std::string describe() const;
    // Each leftover is reported once: whether it has been, and the mark that it is.
    bool leakReported() const;
    void markLeakReported();
    // The framework deletes what the driver should have.
    void deleteObject();

private:
    std::shared_ptr<Object> object_;
};

class Leftovers {
public:
    explicit Leftovers(Kernel& kernel) : kernel_(kernel) {}

    std::vector<Leftover> objects() const;
    // System mappings the driver made and still holds.
    std::size_t driverMappings() const;
    // MDLs (MdlLeak) and pool blocks (PoolLeak) the driver never freed: each
    // reported, naming `why` as the call, and forgotten.
    void reportMdlLeaks(const char* why);
    void reportPoolLeaks(const char* why);
    // A broken rule, to the machine's checker.
    void report(std::string rule, std::string object, const char* why, std::string detail);

private:
    Kernel& kernel_;
};

}  // namespace fw
