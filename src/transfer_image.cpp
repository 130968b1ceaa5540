// Placeholder until the transfer folder is read.
#include "data_source.h"

ImageBytes rs_read_image() { return rs_read_default_image(); }

namespace lumenfeed {
ImageBytes DataSource::read_transfer_image() const { return rs_read_default_image(); }
}  // namespace lumenfeed
