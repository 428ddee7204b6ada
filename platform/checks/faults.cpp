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
    std::lock_guard<std::mutex> guard(mutex_);
    plan_ = std::move(plan);
    random_.seed(plan_.seed);
    calls_ = 0;
    injected_ = 0;
    planned_.assign(sites_.size(), false);
    fired_.assign(sites_.size(), false);
    seenSincePlan_.assign(sites_.size(), false);
    sincePlan_.clear();
    if (plan_.kind == FaultPlan::Kind::Site) {
        for (const auto& name : plan_.sites) {
            auto known = byName_.find(name);
            if (known != byName_.end()) {
                planned_[known->second] = true;
            }
        }
    }
}

std::string FaultInjector::siteName(FaultCategory category, const char* callName, const void* callSite)
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", callSite);
    return std::string(toString(category)) + ":" + callName + "@" + address;
}

std::size_t FaultInjector::SiteKeyHash::operator()(const SiteKey& k) const
{
    std::size_t h = std::hash<const void*>()(k.callSite);
    h = h * 31 + std::hash<const void*>()(k.callName);
    return h * 31 + static_cast<std::size_t>(k.category);
}

std::size_t FaultInjector::siteIndex(FaultCategory category, const char* callName, const void* callSite)
{
    const SiteKey key{category, callName, callSite};
    auto seen = byAddress_.find(key);
    if (seen != byAddress_.end()) {
        return seen->second;
    }
    std::string name = siteName(category, callName, callSite);
    auto named = byName_.find(name);
    std::size_t index;
    if (named != byName_.end()) {
        index = named->second;
    } else {
        index = sites_.size();
        sites_.push_back(name);
        bool planned = false;
        if (plan_.kind == FaultPlan::Kind::Site) {
            for (const auto& p : plan_.sites) {
                planned = planned || p == name;
            }
        }
        planned_.push_back(planned);
        fired_.push_back(false);
        seenSincePlan_.push_back(false);
        byName_.emplace(std::move(name), index);
    }
    byAddress_.emplace(key, index);
    return index;
}

void FaultInjector::setObserver(Observer observer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    observer_ = std::move(observer);
    hasObserver_ = static_cast<bool>(observer_);
}

bool FaultInjector::shouldFail(FaultCategory category, const char* callName, const void* callSite)
{
    if (hasObserver_) {
        Observer observer;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            observer = observer_;
        }
        // Outside the lock: the observer may run the machine, which asks again.
        if (observer) {
            observer(category, callName);
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t site = siteIndex(category, callName, callSite);
    if (!seenSincePlan_[site]) {
        seenSincePlan_[site] = true;
        sincePlan_.push_back(site);
    }
    if ((plan_.categories & static_cast<unsigned>(category)) == 0) {
        return false;
    }
    ++calls_;
    bool failIt = false;
    switch (plan_.kind) {
    case FaultPlan::Kind::None:
        break;
    case FaultPlan::Kind::Nth:
        failIt = calls_ == plan_.n || (plan_.everyAfter && calls_ > plan_.n);
        break;
    case FaultPlan::Kind::Random:
        failIt = std::uniform_real_distribution<double>(0.0, 1.0)(random_) < plan_.probability;
        break;
    case FaultPlan::Kind::Site:
        failIt = planned_[site] && !fired_[site];
        fired_[site] = fired_[site] || failIt;
        break;
    }
    injected_ += failIt ? 1 : 0;
    return failIt;
}

std::uint64_t FaultInjector::calls() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

std::uint64_t FaultInjector::injected() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return injected_;
}

std::vector<std::string> FaultInjector::sites() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return sites_;
}

std::vector<std::string> FaultInjector::sitesSincePlan() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> names;
    for (auto index : sincePlan_) {
        names.push_back(sites_[index]);
    }
    return names;
}

}  // namespace checks
