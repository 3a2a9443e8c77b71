/*
 * Default answers for the optional card operations: kStatusUnsupported, no data and no raw data
 * frame announced.
 */
#include "emu/card.h"

namespace zkic::emu {

CardModel::~CardModel() = default;

CardReply CardModel::raw_data(std::span<const uint8_t>) {
    return {kStatusUnsupported, {}, 0};
}

CardReply CardModel::reset() {
    return {kStatusUnsupported, {}, 0};
}

CardReply CardModel::block(std::span<const uint8_t>) {
    return {kStatusUnsupported, {}, 0};
}

}  // namespace zkic::emu
