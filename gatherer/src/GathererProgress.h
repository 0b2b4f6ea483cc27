#pragma once

// The progress bar's position, advanced in steps: past its maximum it
// starts over from its minimum (a range of 0..100 with steps of 10 is full
// after 10 steps and again after 20).
class GathererProgress {
public:
    GathererProgress(int minimum, int maximum, int step) : _minimum(minimum), _maximum(maximum), _step(step), _position(minimum) {}

    int position() const { return _position; }

    int stepIt()
    {
        int next = _position + _step;
        if (next > _maximum || next < _minimum)
            next = _minimum + (next - _minimum) % (_maximum - _minimum);
        _position = next;
        return _position;
    }

private:
    int _minimum;
    int _maximum;
    int _step;
    int _position;
};
