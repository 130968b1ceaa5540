// Failures of container handling. The dispatcher turns the whole
// CapabilityException family into TWCC_BADVALUE; out of memory stays
// std::bad_alloc so that it can become TWCC_LOWMEMORY.
#pragma once

#include <exception>

namespace Twpp {

class Exception : public std::exception {
public:
    const char* what() const noexcept override;
};

class CapabilityException : public Exception {
public:
    const char* what() const noexcept override;
};

// ConType is not the kind the access expects (also: an enumeration whose
// CurrentIndex names no item).
class ContainerException : public CapabilityException {
public:
    const char* what() const noexcept override;
};

// hContainer is null where a container has to be read.
class DataException : public CapabilityException {
public:
    const char* what() const noexcept override;
};

// ItemType is not the one the access expects.
class ItemTypeException : public CapabilityException {
public:
    const char* what() const noexcept override;
};

}  // namespace Twpp
