// A collection: the objects in it are referenced while they are in it.
#pragma once

#include <wdf.h>

#include <memory>
#include <vector>

#include "framework/object.h"

namespace fw {

class Collection : public Object {
public:
    explicit Collection(Kernel& kernel) : Object(kernel, "WDFCOLLECTION") {}
    std::string note() const override;
    NTSTATUS add(const std::shared_ptr<Object>& item);
    bool remove(const Object* item);
    bool removeAt(ULONG index);
    std::shared_ptr<Object> at(ULONG index) const;
    ULONG count() const;

protected:
    void onDelete() override;

private:
    std::vector<std::shared_ptr<Object>> items_ GUARDED_BY(frameworkLock);
};

}  // namespace fw
