// Inside the UI layer: the QRegion behind an HRGN, for windows that take a
// region (SetWindowRgn) and for the DC's clipping. Regions are sets of
// pixels, right and bottom edges excluded, as on Windows.
#pragma once

#include <QPainterPath>
#include <QRegion>

#include "platform/ui/wingdi.h"

namespace win::ui {

// The region a handle holds; empty when the handle is not a region.
QRegion RegionOf(HRGN region);
bool IsRegion(HRGN region);
// Replaces what a region handle holds; false when it is not a region.
bool SetRegionOf(HRGN region, const QRegion& value);
// A new region handle; 0 when the table is full.
HRGN MakeRegion(const QRegion& value);
// NULLREGION, SIMPLEREGION or COMPLEXREGION.
int RegionType(const QRegion& value);
// The pixels a fill of `path` covers (pixel centres inside, no
// antialiasing), so that a region and a filled path agree pixel for pixel.
QRegion RegionFromPath(const QPainterPath& path, Qt::FillRule rule);

}  // namespace win::ui
