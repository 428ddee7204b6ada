// A machine built and shut down: the kernel, the driver's Parameters key and
// registry path, and at the end the unplug of every device, the driver's
// unload and the final leak checks.
#include "host/machine.h"

#include "checks/leaks.h"
#include "framework/device.h"
#include "framework/registry.h"
#include "host/machine_impl.h"

namespace host {

using fw::Kernel;

namespace {
fw::KernelOptions kernelOptions(const MachineOptions& options)
{
    fw::KernelOptions k;
    k.mode = options.mode;
    k.seed = options.seed;
    k.threads = options.threads;
    k.skewUs = options.skewUs;
    k.requiredPoolTag = options.requiredPoolTag;
    k.performanceFrequency = 10'000'000;
    k.observer = options.observer;
    return k;
}
}  // namespace

// The kernel is built before impl_, which takes its locking from it.
Machine::Machine(MachineOptions options)
    : options_(std::move(options)),
      kernel_(std::make_unique<Kernel>(kernelOptions(options_))),
      impl_(std::make_unique<Impl>(kernel_->locking()))
{
    impl_->limitUs = options_.blockingLimitUs;
    impl_->mode = options_.mode;
    kernel_->faults().setPlan(options_.faults);
    if (options_.maximumTransferSize) {
        kernel_->registry().set(u"MaximumTransferSize", *options_.maximumTransferSize);
    }
    for (auto& [name, value] : options_.parameters) {
        kernel_->registry().set(name, value);
    }
    // Points into registryPathText, which must therefore stay unchanged as long as the path is
    // used. Length counts bytes, not characters: 10 UTF-16 units give 20.
    impl_->registryPath.Buffer = reinterpret_cast<PWSTR>(impl_->registryPathText.data());
    impl_->registryPath.Length = static_cast<USHORT>(impl_->registryPathText.size() * 2);
    impl_->registryPath.MaximumLength = impl_->registryPath.Length;
}

// The workers stop last, as the unplugs and the unload may still have work for them. They are
// stopped here even if shutdown() was called earlier and returns at once.
Machine::~Machine()
{
    shutdown();
    kernel_->stopWorkers();
}

void Machine::shutdown()
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    Kernel::Scope scope(*kernel_);
    for (auto& [id, record] : impl_->liveDevices()) {
        impl_->unplug(*kernel_, id);
    }
    // The condition never holds, so this runs until the limit of 1,000,000 us, one second of the
    // machine's time, giving work left by the unplugs a chance to finish before the checks.
    kernel_->scheduler().runUntil([] { return false; }, kernel_->scheduler().now() + 1'000'000);
    checks::reportRegistryKeysLeftOpen(*kernel_, "driver unload");
    // Without a driver object the unload is skipped, but the leak check below still runs.
    if (auto driver = std::dynamic_pointer_cast<fw::Driver>(kernel_->driverObject())) {
        if (driver->config.EvtDriverUnload) {
            auto unload = driver->config.EvtDriverUnload;
            WDFDRIVER h = static_cast<WDFDRIVER>(driver->handle());
            fw::callDriver(*kernel_, PASSIVE_LEVEL, "EvtDriverUnload", driver->describe(), [&] { unload(h); });
        }
        driver->deleteObject();
        kernel_->setDriverObject(nullptr);
    }
    // Comes after the driver object's deletion, so that what goes away with the driver is not
    // counted as left over.
    checks::reportUnloadLeaks(*kernel_, "driver unload");
}

checks::Checker& Machine::checker()
{
    return kernel_->checker();
}

checks::FaultInjector& Machine::faults()
{
    return kernel_->faults();
}

}  // namespace host
