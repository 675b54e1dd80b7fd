// Property keys and property sets of the camera extension classes.
#include <CoreMediaIO/CMIOExtension.h>

// Each key's text repeats its constant's name, which keeps the texts distinct: no two of these
// properties can share a dictionary entry.
const CMIOExtensionProperty CMIOExtensionPropertyProviderName = "CMIOExtensionPropertyProviderName";
const CMIOExtensionProperty CMIOExtensionPropertyProviderManufacturer =
    "CMIOExtensionPropertyProviderManufacturer";
const CMIOExtensionProperty CMIOExtensionPropertyDeviceModel = "CMIOExtensionPropertyDeviceModel";
const CMIOExtensionProperty CMIOExtensionPropertyDeviceTransportType =
    "CMIOExtensionPropertyDeviceTransportType";
const CMIOExtensionProperty CMIOExtensionPropertyStreamActiveFormatIndex =
    "CMIOExtensionPropertyStreamActiveFormatIndex";
const CMIOExtensionProperty CMIOExtensionPropertyStreamFrameDuration =
    "CMIOExtensionPropertyStreamFrameDuration";

// A null state removes the entry instead of storing null. All the setters below go through here,
// so clearing a property leaves it absent from the dictionary.
void CMIOExtensionPropertiesBase::setPropertyState(
    std::shared_ptr<CMIOExtensionPropertyState> state, const CMIOExtensionProperty& property) {
    if (state)
        dictionary_[property] = std::move(state);
    else
        dictionary_.erase(property);
}

// Reads a property only if it is stored as text. A value of another type is reported as missing
// and is not converted.
std::optional<std::string> CMIOExtensionPropertiesBase::textValue(
    const CMIOExtensionProperty& key) const {
    auto it = dictionary_.find(key);
    // setPropertyState stores no null states, but a dictionary given to one of the factories below
    // may contain them, so both cases count as missing.
    if (it == dictionary_.end() || !it->second) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&it->second->value())) return *text;
    return std::nullopt;
}

// Accepts either integer type, since a dictionary built elsewhere may hold a signed number.
std::optional<uint64_t> CMIOExtensionPropertiesBase::unsignedValue(
    const CMIOExtensionProperty& key) const {
    auto it = dictionary_.find(key);
    if (it == dictionary_.end() || !it->second) return std::nullopt;
    const auto& value = it->second->value();
    if (auto* u = std::get_if<uint64_t>(&value)) return *u;
    // A signed 5 is returned as 5, while -1 counts as missing. Without the sign test the cast
    // would turn -1 into 18446744073709551615.
    if (auto* i = std::get_if<int64_t>(&value); i && *i >= 0) return static_cast<uint64_t>(*i);
    return std::nullopt;
}

// The setter shares the getter's name and differs by its second argument. An empty optional clears
// the property, whereas an empty string is stored as a value.
void CMIOExtensionPropertiesBase::textValue(const CMIOExtensionProperty& key,
                                            std::optional<std::string> value) {
    setPropertyState(
        value ? CMIOExtensionPropertyState::propertyStateWithValue(std::move(*value)) : nullptr,
        key);
}

// An empty optional clears the property. Zero is an ordinary value and is stored.
void CMIOExtensionPropertiesBase::unsignedValue(const CMIOExtensionProperty& key,
                                                std::optional<uint64_t> value) {
    setPropertyState(value ? CMIOExtensionPropertyState::propertyStateWithValue(*value) : nullptr,
                     key);
}

std::shared_ptr<CMIOExtensionProviderProperties>
CMIOExtensionProviderProperties::providerPropertiesWithDictionary(
    CMIOExtensionPropertyStateDictionary dictionary) {
    return std::make_shared<CMIOExtensionProviderProperties>(std::move(dictionary));
}

std::shared_ptr<CMIOExtensionDeviceProperties>
CMIOExtensionDeviceProperties::devicePropertiesWithDictionary(
    CMIOExtensionPropertyStateDictionary dictionary) {
    return std::make_shared<CMIOExtensionDeviceProperties>(std::move(dictionary));
}

std::optional<uint32_t> CMIOExtensionDeviceProperties::transportType() const {
    auto v = unsignedValue(CMIOExtensionPropertyDeviceTransportType);
    // A number that does not fit 32 bits is reported as missing, because the cast would cut it:
    // 4294967296 would come back as 0.
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

void CMIOExtensionDeviceProperties::transportType(std::optional<uint32_t> v) {
    // Widened to 64 bits so that it is stored and read through the same pair of helpers as other
    // unsigned values. The empty case is passed on and clears the property.
    unsignedValue(CMIOExtensionPropertyDeviceTransportType,
                  v ? std::optional<uint64_t>(*v) : std::nullopt);
}

std::shared_ptr<CMIOExtensionStreamProperties>
CMIOExtensionStreamProperties::streamPropertiesWithDictionary(
    CMIOExtensionPropertyStateDictionary dictionary) {
    return std::make_shared<CMIOExtensionStreamProperties>(std::move(dictionary));
}

// The returned dictionary is borrowed: the property state holds the reference. A caller that needs
// it after the property is replaced or this object is destroyed must retain it.
CFDictionaryRef CMIOExtensionStreamProperties::frameDuration() const {
    auto it = propertiesDictionary().find(CMIOExtensionPropertyStreamFrameDuration);
    if (it == propertiesDictionary().end() || !it->second) return nullptr;
    if (auto* object = std::get_if<CMIOExtensionPropertyState::CFObject>(&it->second->value()))
        return static_cast<CFDictionaryRef>(object->get());
    return nullptr;
}

// Stores a reference of its own through retainedCFObject, so the caller may release the dictionary
// afterwards. Null removes the property.
void CMIOExtensionStreamProperties::frameDuration(CFDictionaryRef v) {
    setPropertyState(v ? CMIOExtensionPropertyState::propertyStateWithValue(
                             CMIOExtensionPropertyState::retainedCFObject(v))
                       : nullptr,
                     CMIOExtensionPropertyStreamFrameDuration);
}
