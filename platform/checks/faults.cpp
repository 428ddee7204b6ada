/*
 * Decides, at each call that can fail, whether the current plan fails it. A call site becomes a
 * text, numbered once for the process, and then an index private to the injector, under which the
 * per-site vectors run in parallel. Setting a plan restarts the counts and the random sequence but
 * keeps the sites already learned. A site plan may name sites not met yet, so its points are
 * matched both when it is set and when a site is first seen. Where both locks are held, the
 * injector's is taken before the process table's.
 */
#include "checks/faults.h"

#include <cstdio>

namespace checks {

const char* toString(FaultCategory category)
{
    switch (category) {
    case FaultCategory::Allocation: return "allocation";
    case FaultCategory::ObjectCreation: return "object creation";
    case FaultCategory::Send: return "send";
    case FaultCategory::UsbCall: return "USB call";
    }
    return "?";
}

FaultPlan FaultPlan::nth(std::uint64_t n, unsigned categories)
{
    FaultPlan p;
    p.kind = Kind::Nth;
    p.n = n;
    p.categories = categories;
    return p;
}

FaultPlan FaultPlan::random(std::uint64_t seed, double probability, unsigned categories)
{
    FaultPlan p;
    p.kind = Kind::Random;
    p.seed = seed;
    p.probability = probability;
    p.categories = categories;
    return p;
}

FaultPlan FaultPlan::atSite(std::string site)
{
    return atSites({std::move(site)});
}

FaultPlan FaultPlan::atSites(std::vector<std::string> sites)
{
    FaultPlan p;
    p.kind = Kind::Site;
    p.sites = std::move(sites);
    return p;
}

void FaultInjector::setPlan(FaultPlan plan)
{
    fw::Guard guard(mutex_);
    plan_ = std::move(plan);
    // Reseeding here makes a plan repeatable: the same seed and the same order of counted calls
    // give the same failures.
    random_.seed(plan_.seed);
    calls_ = 0;
    injected_ = 0;
    // Sized to the sites already known, because their indexes stay valid across plans.
    plannedCalls_.assign(sites_.size(), {});
    callsSincePlan_.assign(sites_.size(), 0);
    sincePlan_.clear();
    if (plan_.kind == FaultPlan::Kind::Site) {
        for (const auto& point : plan_.sites) {
            const auto [name, call] = splitPoint(point);
            const auto known = namedText(name);
            // The process table may have grown through other injectors, so the number can lie past
            // the end here. A point skipped by this test is not lost: siteIndex looks through the
            // plan again when it first meets the site.
            if (known && known->number < indexOfNumber_.size() && indexOfNumber_[known->number] != kNoSite) {
                plannedCalls_[indexOfNumber_[known->number]].push_back(call);
            }
        }
    }
}

// Only a last '#' followed by nothing but digits is a call number: "a#3" gives a and 3, while "a",
// "a#" and "a#b" are whole names with call 1.
std::pair<std::string, std::uint32_t> FaultInjector::splitPoint(const std::string& point)
{
    const auto hash = point.rfind('#');
    if (hash == std::string::npos || hash + 1 == point.size() ||
        point.find_first_not_of("0123456789", hash + 1) != std::string::npos) {
        return {point, 1};
    }
    return {point.substr(0, hash), static_cast<std::uint32_t>(std::stoul(point.substr(hash + 1)))};
}

// The reverse of splitPoint: call 1 has no suffix and call 3 gets "#3", so a listed point can be
// put straight into a site plan.
std::string FaultInjector::pointName(std::size_t site, std::uint32_t call) const
{
    return call == 1 ? *sites_[site] : *sites_[site] + "#" + std::to_string(call);
}

std::string FaultInjector::siteName(FaultCategory category, const char* callName, const void* callSite)
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", callSite);
    return std::string(toString(category)) + ":" + callName + "@" + address;
}

// Hashes the name's pointer, not its characters, to agree with SiteKey's equality. Equal names at
// two addresses are therefore two keys, which named() brings back to one text.
std::size_t FaultInjector::SiteKeyHash::operator()(const SiteKey& k) const
{
    std::size_t h = std::hash<const void*>()(k.callSite);
    h = h * 31 + std::hash<const void*>()(k.callName);
    return h * 31 + static_cast<std::size_t>(k.category);
}

// The process's site texts, by text and by call site as a caller names it. Never destroyed:
// a machine may outlive the statics at the end of the process.
struct FaultInjector::SiteTexts {
    fw::Mutex mutex;
    std::unordered_map<std::string, std::size_t> numbers GUARDED_BY(mutex);  // nodes stay put
    std::size_t count GUARDED_BY(mutex) = 0;
    std::unordered_map<SiteKey, Named, SiteKeyHash> byKey GUARDED_BY(mutex);
    static SiteTexts& all()
    {
        static auto& texts = *new SiteTexts;
        return texts;
    }
};

FaultInjector::Named FaultInjector::named(const SiteKey& key)
{
    SiteTexts& all = SiteTexts::all();
    fw::Guard guard(all.mutex);
    auto found = all.byKey.find(key);
    if (found != all.byKey.end()) {
        return found->second;
    }
    // When another key already made this text, emplace keeps the old entry and its number, and the
    // count stays. With a count of 5, a new text gets number 5 and the count becomes 6.
    auto [it, added] = all.numbers.emplace(siteName(key.category, key.callName, key.callSite), all.count);
    all.count += added ? 1 : 0;
    const Named n{&it->first, it->second};
    all.byKey.emplace(key, n);
    return n;
}

std::optional<FaultInjector::Named> FaultInjector::namedText(const std::string& text)
{
    SiteTexts& all = SiteTexts::all();
    fw::Guard guard(all.mutex);
    auto found = all.numbers.find(text);
    if (found == all.numbers.end()) {
        return std::nullopt;
    }
    return Named{&found->first, found->second};
}

FaultInjector::FaultInjector(fw::Locking locking) : mutex_(locking)
{
    // A machine reaches about the sites the machines before it did: room for them at once.
    std::size_t known;
    {
        // The table's lock is dropped before the injector's own is taken, so the two are not
        // nested here in the opposite order to setPlan and siteIndex.
        SiteTexts& all = SiteTexts::all();
        fw::Guard guard(all.mutex);
        known = all.count;
    }
    fw::Guard guard(mutex_);
    sites_.reserve(known);
    plannedCalls_.reserve(known);
    callsSincePlan_.reserve(known);
    indexOfNumber_.assign(known, kNoSite);
    sincePlan_.reserve(known * 2);
    byKey_.reserve(known);
}

std::size_t FaultInjector::siteIndex(FaultCategory category, const char* callName, const void* callSite)
{
    const SiteKey key{category, callName, callSite};
    // Call sites are return addresses: their low bits alone would collide too often.
    const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(callSite) * 0x9E3779B97F4A7C15ull;
    // The shift leaves the top six of 64 bits, a slot from 0 to 63. Sites that share a slot just
    // replace each other, as the full key is compared before the index is used.
    Recent& recent = recent_[(bits >> 58) % recent_.size()];
    if (recent.index != kNoSite && recent.key == key) {
        return recent.index;
    }
    if (auto seen = byKey_.find(key); seen != byKey_.end()) {
        recent = Recent{key, seen->second};
        return seen->second;
    }
    const Named n = named(key);
    // Numbers are handed out process-wide, so they can skip ahead: number 7 with a size of 5 grows
    // the vector to 8, and the gaps hold kNoSite.
    if (indexOfNumber_.size() <= n.number) {
        indexOfNumber_.resize(n.number + 1, kNoSite);
    }
    std::size_t& index = indexOfNumber_[n.number];
    // A new key may still lead to a known text, and then it shares that site's index and counts.
    if (index == kNoSite) {
        index = sites_.size();
        sites_.push_back(n.text);
        std::vector<std::uint32_t> planned;
        if (plan_.kind == FaultPlan::Kind::Site) {
            for (const auto& point : plan_.sites) {
                const auto [pointSite, call] = splitPoint(point);
                if (pointSite == *n.text) {
                    planned.push_back(call);
                }
            }
        }
        // These two grow together with sites_, or an index would point past their end.
        plannedCalls_.push_back(std::move(planned));
        callsSincePlan_.push_back(0);
    }
    byKey_.emplace(key, index);
    recent = Recent{key, index};
    return index;
}

void FaultInjector::setObserver(Observer observer)
{
    fw::Guard guard(mutex_);
    observer_ = std::move(observer);
    hasObserver_ = static_cast<bool>(observer_);
}

bool FaultInjector::shouldFail(FaultCategory category, const char* callName, const void* callSite)
{
    if (hasObserver_) {
        Observer observer;
        {
            fw::Guard guard(mutex_);
            // Copied under the lock, so a setObserver during the call cannot destroy the function
            // while it runs.
            observer = observer_;
        }
        // Outside the lock: the observer may run the machine, which asks again.
        if (observer) {
            observer(category, callName);
        }
    }
    fw::Guard guard(mutex_);
    const std::size_t site = siteIndex(category, callName, callSite);
    // Counted before the category test, so the site and point lists also show calls that the plan
    // leaves out, unlike calls_.
    const std::uint32_t call = ++callsSincePlan_[site];
    // Later calls are still counted, so a plan may name "site#7" although the lists stop at
    // kPointsPerSite.
    if (call <= kPointsPerSite) {
        sincePlan_.emplace_back(site, call);
    }
    if ((plan_.categories & static_cast<unsigned>(category)) == 0) {
        return false;
    }
    ++calls_;
    bool failIt = false;
    switch (plan_.kind) {
    case FaultPlan::Kind::None: break;
    // The count runs over all sites in the plan's categories. With n = 3, calls 1 and 2 pass and 3
    // fails; everyAfter makes 4 and later fail too.
    case FaultPlan::Kind::Nth: failIt = calls_ == plan_.n || (plan_.everyAfter && calls_ > plan_.n); break;
    case FaultPlan::Kind::Random:
        // Draws once for each counted call, from 0 up to 1, so a probability of 0 fails nothing.
        failIt = std::uniform_real_distribution<double>(0.0, 1.0)(random_) < plan_.probability;
        break;
    case FaultPlan::Kind::Site:
        for (auto planned : plannedCalls_[site]) {
            failIt = failIt || planned == call;
        }
        break;
    }
    injected_ += failIt ? 1 : 0;
    return failIt;
}

std::uint64_t FaultInjector::calls() const
{
    fw::Guard guard(mutex_);
    return calls_;
}

std::uint64_t FaultInjector::injected() const
{
    fw::Guard guard(mutex_);
    return injected_;
}

std::vector<std::string> FaultInjector::sites() const
{
    fw::Guard guard(mutex_);
    std::vector<std::string> names;
    for (const std::string* text : sites_) {
        names.push_back(*text);
    }
    return names;
}

std::vector<std::string> FaultInjector::sitesSincePlan() const
{
    fw::Guard guard(mutex_);
    std::vector<std::string> names;
    for (const auto& [site, call] : sincePlan_) {
        // Each site's first call is entered exactly once, so this filter yields distinct sites
        // without a search.
        if (call == 1) {
            names.push_back(*sites_[site]);
        }
    }
    return names;
}

std::vector<std::string> FaultInjector::pointsSincePlan() const
{
    fw::Guard guard(mutex_);
    std::vector<std::string> names;
    for (const auto& [site, call] : sincePlan_) {
        names.push_back(pointName(site, call));
    }
    return names;
}

}  // namespace checks
