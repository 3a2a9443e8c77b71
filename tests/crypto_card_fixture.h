// An emulated reader with a crypto-memory card (AT88SC1608 or AT88SC153) in its slot, the
// library's handle on it, and the host side of the mutual authentication as an application
// writes it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "code_card_fixture.h"
#include "emu/cards/crypto_card.h"
#include "fixture_codes.h"
#include "reader_peer.h"
#include "zkic.h"

// Refusals of the emulated crypto-memory cards as the library returns them.
inline constexpr int16_t kAuthRequired = -zkic::emu::kStatusAuthRequired;
inline constexpr int16_t kAuthRefused = -zkic::emu::kStatusAuthRefused;
inline constexpr int16_t kCardAddress = -zkic::emu::kStatusCardAddress;
inline constexpr int16_t kMalformed = -zkic::emu::kStatusMalformed;

using zkic::testing::kDevelopmentSecret;  // the secret Gc of a fresh emulated card

// What a family's configuration functions look like to the host side of the authentication.
struct CryptoFamily {
    const char* kind;
    int16_t (*read_config)(int32_t, int16_t, int16_t, uint8_t*);
    int16_t (*init_auth)(int32_t, int16_t, const uint8_t*);
};
inline const CryptoFamily k1608{"at88sc1608", srdconfig_1608, init_auth_1608};
inline const CryptoFamily k153{"at88sc153", srdconfig_153, init_auth_153};

class CryptoCardTest : public CodeCardTest {
  protected:
    using Block = std::array<uint8_t, 8>;

    void start_card(const CryptoFamily& family) {
        family_ = &family;
        start(family.kind);
    }

    // The card's configuration zone and fuse byte as stored.
    Bytes config() {
        return port_->with_reader([](zkic::emu::Reader& r) {
            auto* card = dynamic_cast<zkic::emu::CryptoCard*>(r.card());
            return card ? Bytes(card->config().begin(), card->config().end()) : Bytes{};
        });
    }
    uint8_t fuse() {
        return port_->with_reader([](zkic::emu::Reader& r) {
            return dynamic_cast<zkic::emu::CryptoCard*>(r.card())->fuse();
        });
    }
    // Replaces bytes of the configuration zone through the card's image.
    void set_config(size_t address, Bytes bytes) {
        const size_t offset = port_->with_reader([](zkic::emu::Reader& r) {
            return dynamic_cast<zkic::emu::CryptoCard*>(r.card())->config_offset();
        });
        set_bytes(offset + address, std::move(bytes));
    }

    struct Attempt {
        int16_t status = 0;  // of init_auth
        Block next{};        // Ci_next as the host computed it
        Bytes after;         // the cryptogram read back afterwards
    };

    // The host side: read Ci, SetInit(Ci, Gc, Q), Authenticate(Ch, Ci_next), send Q and Ch, read
    // the cryptogram back.
    Attempt authenticate(const Block& secret,
                         const Block& q = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58}) {
        Attempt a;
        Block ci{}, ch{};
        EXPECT_EQ(family_->read_config(icdev_, 0x20, 8, ci.data()), 0);
        SetInit(ci.data(), secret.data(), q.data());
        Authenticate(ch.data(), a.next.data());
        std::array<uint8_t, 16> values{};
        std::copy(q.begin(), q.end(), values.begin());
        std::copy(ch.begin(), ch.end(), values.begin() + 8);
        a.status = family_->init_auth(icdev_, 16, values.data());
        a.after.resize(8);
        EXPECT_EQ(family_->read_config(icdev_, 0x20, 8, a.after.data()), 0);
        return a;
    }
    static Bytes confirmed(const Block& next) {
        Bytes b(next.begin(), next.end());
        b[0] = 0xFF;
        return b;
    }

    // A reader on COM2 backed by an emulated reader with a fresh card of this family, whose
    // replies `tamper` may change, and a handle to it.
    int32_t open_tampering_peer(zkic::testing::Tamper tamper) {
        peer_reader_ = std::make_shared<zkic::emu::Reader>();
        peer_reader_->insert_card(zkic::emu::make_card(family_->kind));
        peer_ = std::make_unique<zkic::testing::ReaderPeer>(
            port_dir() / "COM2", zkic::testing::tampered(peer_reader_, std::move(tamper)));
        peer_icdev_ = zkic::link::open_port(1, 115200);
        EXPECT_GT(peer_icdev_, 0);
        return peer_icdev_;
    }
    std::vector<Bytes> peer_frames() const { return peer_->frames(); }

    void TearDown() override {
        if (peer_icdev_ > 0) zkic::link::close_port(peer_icdev_);
        peer_.reset();
        CodeCardTest::TearDown();
    }

    const CryptoFamily* family_ = nullptr;
    std::shared_ptr<zkic::emu::Reader> peer_reader_;
    std::unique_ptr<zkic::testing::ReaderPeer> peer_;
    int32_t peer_icdev_ = -1;
};
