#pragma once

#include "app/LoadProgressComponent.h"

/** The progress panel as the copier window shows it. */
class ResourceCtlComponent : public LoadProgressComponent
{
public:
    ResourceCtlComponent() = default;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ResourceCtlComponent)
};
