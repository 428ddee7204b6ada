/*
 * Copies what a request looks like at one moment into a plain RequestFacts and gives that copy to
 * an Observer. CallbackWatch::begin keeps its copy, and the destructor sends it again, so the end
 * of a callback is reported with the facts from its start.
 */
#include "framework/observer.h"

#include "framework/device.h"
#include "framework/registry.h"

namespace fw {

RequestFacts factsOf(const Request& request)
{
    RequestFacts facts;
    facts.timeUs = request.kernel().scheduler().now();
    facts.id = request.id();
    switch (request.origin()) {
    case Request::Origin::Framework: facts.origin = RequestFacts::Origin::Framework; break;
    case Request::Origin::Driver: facts.origin = RequestFacts::Origin::Driver; break;
    case Request::Origin::Internal: facts.origin = RequestFacts::Origin::Internal; break;
    }
    // Declared outside the block so that this reference keeps the file object alive while its name
    // is converted after the lock is released.
    std::shared_ptr<FileObject> file;
    {
        Guard guard(request.kernel().lock());
        facts.type = request.type;
        facts.length = request.isDeviceControl() ? request.outputLength : request.length;
        facts.inputLength = request.inputLength;
        facts.ioControlCode = request.ioControlCode;
        facts.status = request.status();
        facts.information = request.information();
        file = request.file;
    }
    if (file) {
        const UNICODE_STRING* name = file->fileName();
        // Length counts bytes, so a Length of 8 gives 4 two-byte characters.
        if (name->Buffer) facts.fileName = narrow(std::u16string(name->Buffer, name->Length / sizeof(WCHAR)));
    }
    return facts;
}

void CallbackWatch::begin(const char* name, const Object& object)
{
    name_ = name;
    if (const auto* request = dynamic_cast<const Request*>(&object)) request_ = factsOf(*request);
    observer_->driverCallback(name_, request_.id ? &request_ : nullptr, true);
}

void reportStep(Observer& observer, RequestStep step, const Request& request, const Object* where)
{
    observer.requestStep(step, factsOf(request), where);
}

}  // namespace fw
