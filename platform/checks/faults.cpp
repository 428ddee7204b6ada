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
    FaultPlan p;
    p.kind = Kind::Site;
    p.site = std::move(site);
    return p;
}

void FaultInjector::setPlan(FaultPlan plan)
{
    std::lock_guard<std::mutex> guard(mutex_);
    plan_ = std::move(plan);
    random_.seed(plan_.seed);
    calls_ = 0;
    injected_ = 0;
    siteFired_ = false;
}

std::string FaultInjector::siteName(FaultCategory category, const char* callName, const void* callSite)
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", callSite);
    return std::string(toString(category)) + ":" + callName + "@" + address;
}

bool FaultInjector::shouldFail(FaultCategory category, const char* callName, const void* callSite)
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::string site = siteName(category, callName, callSite);
    if (known_.insert(site).second) {
        sites_.push_back(site);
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
        failIt = !siteFired_ && site == plan_.site;
        siteFired_ = siteFired_ || failIt;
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

}  // namespace checks
