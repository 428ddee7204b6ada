/*
 * isoch_geometry.cpp - the frame geometry of an isochronous request, shared
 * by the routing check and the engine so that both cut a request alike.
 */

#include "isoch_internal.h"

NTSTATUS
ComputeIsochGeometry(_In_ BOOLEAN HighSpeed,
                     _In_ PWDF_USB_PIPE_INFORMATION PipeInfo,
                     _In_ BOOLEAN PacketRecords,
                     _In_ BOOLEAN IsRead,
                     _Out_ PISOCH_GEOMETRY Geometry)
{
    ULONGLONG unit;

    RtlZeroMemory(Geometry, sizeof(*Geometry));

    Geometry->MaxPacketSize = PipeInfo->MaximumPacketSize;
    /* The rule callers read in corvane_public.h. */
    Geometry->PacketSpacing = CORVANE_ISOCH_PACKET_SPACING(HighSpeed, PipeInfo->Interval);
    Geometry->PacketsPerFrame = CORVANE_ISOCH_PACKETS_PER_FRAME(HighSpeed, PipeInfo->Interval);
    Geometry->FramesPerSubRequest = CORVANE_ISOCH_UNIT_FRAMES(PacketRecords, IsRead);
    Geometry->PacketsPerSubRequest = Geometry->PacketsPerFrame * Geometry->FramesPerSubRequest;
    Geometry->RecordSize = PacketRecords ? (ULONG)sizeof(PACKET_RECORD) : 0;

    unit = ((ULONGLONG)Geometry->MaxPacketSize + Geometry->RecordSize) *
           Geometry->PacketsPerSubRequest;

    /* No unit (or one no ULONG length can hold) means no request can be cut. */
    if (unit == 0 || unit > 0xFFFFFFFFULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    Geometry->Unit = (ULONG)unit;
    return STATUS_SUCCESS;
}

/*
 * A request is a whole number of units, and no more sub-requests than fit in
 * the window a schedule may plan into: the stack refuses a start frame
 * FRAME_RESYNC_DISTANCE frames or more ahead of the bus.
 */
NTSTATUS
CheckIsochLength(_In_ PISOCH_GEOMETRY Geometry, _In_ ULONG Length)
{
    if (Length % Geometry->Unit != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Length / Geometry->Unit > (ULONG)MAX_SUB_REQUESTS(Geometry->FramesPerSubRequest)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    return STATUS_SUCCESS;
}
