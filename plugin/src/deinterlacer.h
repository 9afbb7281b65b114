// Weaves the two fields of a field-coded picture into one frame, motion-adaptive: still areas
// take the average of the same field two fields apart, moving areas are interpolated along the
// edge direction from the first field.
#pragma once

#include <cstdint>
#include <vector>

class CDeinterlacer {
public:
    // False (and nothing made) for a width below 128 or fewer than 4 lines per field.
    bool Init(int Width, int FieldHeight);
    int Width() const { return width_; }
    int FieldHeight() const { return fieldHeight_; }

    // Gives one field: luma of Width x FieldHeight, chroma of (Width / 2) x (FieldHeight / 2).
    // A first field is stored (result false); a second field writes the frame, Width x
    // (2 x FieldHeight) luma and (Width / 2) x FieldHeight chroma, contiguous, and answers true.
    bool AddField(const uint8_t* Y, int YStride, const uint8_t* U, const uint8_t* V, int UVStride, bool Second,
                  uint8_t* OutY, uint8_t* OutU, uint8_t* OutV);

private:
    uint8_t* Field(int age) { return history_[(head_ + age) % 4].data(); }   // 0 = F0 ... 3 = F3

    int width_ = 0;
    int fieldHeight_ = 0;
    int head_ = 0;                               // index of F0 in history_
    std::vector<uint8_t> history_[4];
    std::vector<uint8_t> chromaU_, chromaV_;     // the first field's chroma
    std::vector<uint8_t> still_;                 // stillness counter per pixel pair and line
};
