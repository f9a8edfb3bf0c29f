// The machine's state at one instruction count, put back later to run the
// same instructions again (the emulator is deterministic, so the past is
// replayed from the snapshot before it). Each part that owns state lists it
// once, in its snapshot(StateIo &): the same function takes the snapshot and
// puts it back, so the two cannot drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tarvex::emu {

class StateIo {
public:
    enum class Mode : uint8_t { Save, Restore };
    StateIo() = default;

    bool saving() const { return m_mode == Mode::Save; }
    // Starts putting the saved state back, from the first value on.
    void rewind() {
        m_mode = Mode::Restore;
        m_at = 0;
        m_object = 0;
    }
    // Values held whole: trivially copyable ones as their bytes, any other
    // as a copy of the object.
    template <class... T> void operator()(T &...values) { (one(values), ...); }
    // A log that only grows while the machine runs: its length is kept, and
    // it is cut back to that length.
    template <class T> void log(T &values) {
        size_t n = values.size();
        one(n);
        if (!saving() && n < values.size()) {
            values.erase(values.begin() + static_cast<std::ptrdiff_t>(n), values.end());
        }
    }
    // A vector whose length never changes, of trivially copyable values:
    // its contents as bytes.
    template <class T> void fixed(std::vector<T> &values) {
        static_assert(std::is_trivially_copyable_v<T>);
        const size_t n = values.size() * sizeof(T);
        if (saving()) {
            const size_t at = m_bytes.size();
            m_bytes.resize(at + n);
            std::memcpy(m_bytes.data() + at, values.data(), n);
        } else {
            std::memcpy(values.data(), m_bytes.data() + m_at, n);
            m_at += n;
        }
    }
    // What the kept state costs in memory, roughly.
    size_t bytes() const { return m_bytes.size() + m_object_bytes; }

private:
    template <class T> void one(T &v) {
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (saving()) {
                const size_t at = m_bytes.size();
                m_bytes.resize(at + sizeof(T));
                std::memcpy(m_bytes.data() + at, &v, sizeof(T));
            } else {
                std::memcpy(&v, m_bytes.data() + m_at, sizeof(T));
                m_at += sizeof(T);
            }
        } else if (saving()) {
            m_objects.push_back(std::make_shared<const T>(v));
            m_object_bytes += sizeof(T) + 64; // the object and its nodes, roughly
        } else {
            v = *static_cast<const T *>(m_objects.at(m_object++).get());
        }
    }

    Mode m_mode = Mode::Save;
    std::vector<std::byte> m_bytes;
    size_t m_at = 0;
    std::vector<std::shared_ptr<const void>> m_objects;
    size_t m_object = 0;
    size_t m_object_bytes = 0;
};

// A page of RAM as a snapshot holds it: shared with the snapshot before
// when it did not change in between.
inline constexpr size_t snapshot_page = 4096;
using RamPage = std::array<uint8_t, snapshot_page>;

struct Snapshot {
    uint64_t instruction = 0;
    std::shared_ptr<void> core; // the engine's register context
    size_t core_bytes = 0;
    std::vector<std::shared_ptr<const RamPage>> ram;
    StateIo parts;
    size_t new_pages = 0; // pages this snapshot does not share with the one before
    // The pages of RAM (of written_page bytes, from its base) that may have
    // been written since the snapshot before: a store of the value a byte
    // held already leaves no other trace. A page not set was not written.
    std::vector<bool> written;
    uint32_t written_page = 0;

    // Whether a byte of [offset, offset + len) into RAM may have been
    // written since the snapshot before.
    bool wrote(uint32_t offset, uint32_t len) const {
        if (written_page == 0) {
            return true;
        }
        const uint64_t end = uint64_t{offset} + std::max<uint32_t>(len, 1);
        for (uint64_t p = offset / written_page; p * written_page < end; ++p) {
            if (p >= written.size() || written[p]) {
                return true;
            }
        }
        return false;
    }

    // Memory of this snapshot beyond what it shares with the one before.
    size_t bytes() const {
        return sizeof(Snapshot) + core_bytes + ram.size() * sizeof(ram[0]) +
               new_pages * sizeof(RamPage) + parts.bytes() + written.size() / 8;
    }
};

} // namespace tarvex::emu
