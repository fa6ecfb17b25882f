/*
 * Describes the statistics store's record types to the store library and turns key texts into
 * stable record ids. The schema function supplies the only version in the migration plan, and its
 * property names are the strings that the store core reads and writes. keyedRecordID depends on
 * nothing but its argument, so a writer can work out a record's id from its key without first
 * asking the store.
 */
#include "app/traffic/TrafficSchema.h"

#include "platform/crypto/Digest.h"

namespace muvelo {

namespace {

using platform::store::Property;
using platform::store::PropertyType;

// Only the period and day starts ask for an index; they are what the store's range predicates
// compare.
Property trafficRequired(const char* name, PropertyType type, bool indexed = false) {
    Property property{name, type, false, false};
    property.indexed = indexed;
    return property;
}
Property trafficOptional(const char* name, PropertyType type) { return {name, type, true, false}; }

} // namespace

const platform::store::VersionedSchema& TrafficSchemaV1::schema() {
    using enum PropertyType;
    // Built on the first call and shared by reference from then on.
    static const platform::store::VersionedSchema version{
        {1, 0, 0},
        {{countRecord,
          {trafficRequired("id", uuid), trafficRequired("key", string), trafficRequired("periodStart", date, true),
           trafficRequired("isDay", boolean), trafficOptional("configurationID", uuid), trafficOptional("ruleID", uuid),
           trafficRequired("ruleKind", string), trafficOptional("filterMissRuleID", uuid),
           trafficRequired("process", string), trafficOptional("parentProcess", string),
           trafficRequired("outcome", string), trafficOptional("targetID", uuid), trafficRequired("groupPath", string),
           trafficOptional("exitID", uuid), trafficRequired("up", integer), trafficRequired("down", integer),
           trafficRequired("connections", integer)}},
         {hostRecord,
          {trafficRequired("id", uuid), trafficRequired("key", string), trafficRequired("dayStart", date, true),
           trafficRequired("process", string), trafficOptional("ruleID", uuid), trafficOptional("exitID", uuid),
           trafficRequired("domain", string), trafficRequired("up", integer), trafficRequired("down", integer),
           trafficRequired("connections", integer)}},
         {subjectRecord,
          {trafficRequired("id", uuid), trafficRequired("kind", string), trafficRequired("name", string),
           trafficOptional("parentID", uuid), trafficRequired("lastSeen", date)}},
         {collectionRecord,
          {trafficRequired("id", uuid), trafficRequired("singleton", string), trafficOptional("epoch", uuid),
           trafficRequired("seq", integer), trafficOptional("lastCollectedAt", date),
           trafficRequired("droppedUp", integer), trafficRequired("droppedDown", integer),
           trafficOptional("droppedSince", date), trafficOptional("lastCompactedAt", date)}}}};
    return version;
}

UUID keyedRecordID(std::string_view key) {
    Bytes digest = platform::crypto::SHA256::hash(
        platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    UUID::Bytes16 bytes{};
    // A SHA-256 digest has 32 bytes; the last 16 are dropped.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
    // Only the high four bits change, to version 5: 0xAB becomes 0x5B. The next line forces the
    // top two bits to 10, so 0xC7 becomes 0x87. The other 122 bits stay as hashed.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

UUID collectionRecordID() { return keyedRecordID("collection"); }

} // namespace muvelo
