/*
 * Gives each exception class of the container code its fixed message, so what() returns a string
 * literal that outlives the exception object.
 */
#include "exception.h"

namespace Twpp {

const char* Exception::what() const noexcept { return "General TWPP error."; }
const char* CapabilityException::what() const noexcept { return "Capability handling error."; }
const char* ContainerException::what() const noexcept { return "Unexpected container."; }
const char* DataException::what() const noexcept { return "No data."; }
const char* ItemTypeException::what() const noexcept { return "Invalid item type."; }

}  // namespace Twpp
