// Reading the transfer image at each scan (rs_read_image and
// DataSource::read_transfer_image; both declared elsewhere).
#pragma once

#include "data_source.h"
#include "services.h"

namespace lumenfeed {

// rs_read_image once DATA_SOURCE has been obtained: the built-in picture for
// an absent instance or an unusable lock, else the transfer image read with
// the lock held throughout.
ImageBytes read_image_with(DataSourceCell* cell);

}  // namespace lumenfeed
