// Fault injection: any allocation, object creation, send or USB call of the
// substitute can be made to fail, by number, at random with a seed, or at one
// chosen call site (which a sweep walks through, one site per run).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/lock.h"

namespace checks {

enum class FaultCategory : unsigned {
    Allocation = 1u << 0,
    ObjectCreation = 1u << 1,
    Send = 1u << 2,
    UsbCall = 1u << 3,
};
inline constexpr unsigned AllFaultCategories = 0xF;
const char* toString(FaultCategory category);

struct FaultPlan {
    enum class Kind { None, Nth, Random, Site };
    Kind kind = Kind::None;
    unsigned categories = AllFaultCategories;  // which categories count
    std::uint64_t n = 0;                       // Nth: the 1-based number of the call that fails
    bool everyAfter = false;                   // Nth: also fail every later call
    std::uint64_t seed = 0;                    // Random
    double probability = 0.0;                  // Random: chance that a call fails
    // Site: the call sites to fail, the first call of each; "site#k" names the k-th call
    // of the site instead. More than one reaches the failure paths that open only once
    // an earlier failure happened.
    std::vector<std::string> sites;

    static FaultPlan none() { return {}; }
    static FaultPlan nth(std::uint64_t n, unsigned categories = AllFaultCategories);
    static FaultPlan random(std::uint64_t seed, double probability, unsigned categories = AllFaultCategories);
    static FaultPlan atSite(std::string site);
    static FaultPlan atSites(std::vector<std::string> sites);
};

class FaultInjector {
public:
    explicit FaultInjector(fw::Locking locking = fw::Locking::Threads);
    void setPlan(FaultPlan plan);
    // Asked by every call that can fail. `callSite` is the return address into
    // the caller (the driver), or any stable address that names the caller.
    bool shouldFail(FaultCategory category, const char* callName, const void* callSite);

    std::uint64_t calls() const;     // calls that were asked about, in the plan's categories
    std::uint64_t injected() const;  // failures injected so far
    // Every distinct call site seen so far, as "category:CallName@address", in first-seen order.
    std::vector<std::string> sites() const;
    // The distinct call sites seen since the plan was set, in first-seen order.
    std::vector<std::string> sitesSincePlan() const;
    // The same with the later calls of each site as points of their own ("site#2", up to
    // kPointsPerSite calls a site), in the order they happened: what a sweep fails in turn.
    std::vector<std::string> pointsSincePlan() const;
    static constexpr std::uint32_t kPointsPerSite = 4;
    static std::string siteName(FaultCategory category, const char* callName, const void* callSite);

    // Called at every call that can fail, before the plan decides, in the calling thread:
    // a test can let time pass at a chosen call (another processor completing I/O while the
    // driver is between two calls). The observer may run the machine.
    using Observer = std::function<void(FaultCategory category, const char* callName)>;
    void setObserver(Observer observer);

private:
    // A call site as the caller names it; its text is made once, when it is first seen.
    struct SiteKey {
        FaultCategory category;
        const char* callName;
        const void* callSite;
        bool operator==(const SiteKey& o) const
        {
            return category == o.category && callName == o.callName && callSite == o.callSite;
        }
    };
    struct SiteKeyHash {
        std::size_t operator()(const SiteKey& k) const;
    };
    static constexpr std::size_t kNoSite = static_cast<std::size_t>(-1);
    // The index in sites_ of this call site, learning it on first sight.
    std::size_t siteIndex(FaultCategory category, const char* callName, const void* callSite) REQUIRES(mutex_);

    Observer observer_;
    std::atomic<bool> hasObserver_{false};
    mutable fw::Mutex mutex_;
    FaultPlan plan_ GUARDED_BY(mutex_);
    std::mt19937_64 random_ GUARDED_BY(mutex_);
    std::uint64_t calls_ GUARDED_BY(mutex_) = 0;
    std::uint64_t injected_ GUARDED_BY(mutex_) = 0;
    // By site index: the calls of it (1-based, counted since the plan was set) that a
    // Site plan fails, and how many calls it has had since the plan was set.
    std::vector<std::vector<std::uint32_t>> plannedCalls_ GUARDED_BY(mutex_);
    std::vector<std::uint32_t> callsSincePlan_ GUARDED_BY(mutex_);
    std::vector<std::pair<std::size_t, std::uint32_t>> sincePlan_ GUARDED_BY(mutex_);  // (site, call), in order
    static std::pair<std::string, std::uint32_t> splitPoint(const std::string& point);
    std::string pointName(std::size_t site, std::uint32_t call) const REQUIRES(mutex_);
    // A site's text, made once for the whole process (every machine reaches the same sites):
    // the same text is one site however its call's name is spelled, and has one number.
    struct Named {
        const std::string* text;
        std::size_t number;  // in the process's table of texts
    };
    struct SiteTexts;
    static Named named(const SiteKey& key);
    static std::optional<Named> namedText(const std::string& text);  // none: no machine has seen it
    // This machine's sites, in first-seen order, and the index of each by its process number.
    std::vector<const std::string*> sites_ GUARDED_BY(mutex_);
    std::vector<std::size_t> indexOfNumber_ GUARDED_BY(mutex_);
    // The sites asked about last, by their address: most calls come from a few sites over
    // and over, and are found here without the process's table.
    struct Recent {
        SiteKey key{};
        std::size_t index = kNoSite;
    };
    std::array<Recent, 64> recent_ GUARDED_BY(mutex_){};
    // Every site this machine has met, by its address: the process's table (behind its own
    // lock) is asked only for a site new to the machine.
    std::unordered_map<SiteKey, std::size_t, SiteKeyHash> byKey_ GUARDED_BY(mutex_);
};

}  // namespace checks
