/*
 * Passes a leak check's questions on: those about one object go to the object, those about MDLs,
 * pool and reports go to the kernel. Nothing is cached here, so each answer is asked for afresh. A
 * list from objects() shares ownership of what it names, so those objects stay in existence while
 * it is kept, even after deleteObject().
 */
#include "framework/leftovers.h"

#include "framework/kernel.h"
#include "framework/memory.h"
#include "framework/object.h"
#include "framework/registry.h"
#include "framework/request.h"

namespace fw {

bool Leftover::driverCreatedRequest() const
{
    // The cast gives null for an object of another class, so origin() is asked only of a Request.
    auto request = std::dynamic_pointer_cast<Request>(object_);
    return request && request->origin() == Request::Origin::Driver;
}

bool Leftover::registryKey() const
{
    return std::dynamic_pointer_cast<RegistryKey>(object_) != nullptr;
}

std::uintptr_t Leftover::ownerDevice() const
{
    return object_->ownerDevice();
}

bool Leftover::deleted() const
{
    return object_->deleted();
}

long Leftover::references() const
{
    return object_->references();
}

std::string Leftover::describe() const
{
    return object_->describe();
}

bool Leftover::leakReported() const
{
    return object_->leakReported;
}

void Leftover::markLeakReported()
{
    // The mark sits on the object, not on this handle, so a Leftover made later for the same
    // object sees it.
    object_->leakReported = true;
}

void Leftover::deleteObject()
{
    object_->deleteObject();
}

std::vector<Leftover> Leftovers::objects() const
{
    std::vector<Leftover> leftovers;
    for (auto& object : kernel_.objects().live()) {
        leftovers.emplace_back(std::move(object));
    }
    return leftovers;
}

std::size_t Leftovers::driverMappings() const
{
    return kernel_.mdls().driverMappings();
}

void Leftovers::reportMdlLeaks(const char* why)
{
    kernel_.mdls().reportLeaks(why);
}

void Leftovers::reportPoolLeaks(const char* why)
{
    kernel_.pool().reportLeaks(why);
}

void Leftovers::report(std::string rule, std::string object, const char* why, std::string detail)
{
    kernel_.report(std::move(rule), std::move(object), why, std::move(detail));
}

}  // namespace fw
