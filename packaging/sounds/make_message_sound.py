#!/usr/bin/env python3
"""Writes MorvelMessage.wav, the message chime: 0.4 s, 44.1 kHz, 16-bit mono.

Two soft bell tones a fifth apart (the upper one entering 60 ms later), each a sine with a quiet
inharmonic overtone, a 5 ms rise and an exponential fall, faded to silence over the last 40 ms.
Deterministic: running it again gives the same bytes. Usage: make_message_sound.py [output path]
"""
import math
import struct
import sys
import wave

RATE = 44100
SECONDS = 0.4
PEAK = 0.45  # of full scale, leaving headroom for the players' own mixing


def bell(t, start, frequency, decay):
    if t < start:
        return 0.0
    local = t - start
    rise = min(1.0, local / 0.005)
    envelope = rise * math.exp(-local / decay)
    tone = math.sin(2 * math.pi * frequency * local)
    overtone = 0.18 * math.sin(2 * math.pi * frequency * 2.76 * local) * math.exp(-local / (decay * 0.4))
    return envelope * (tone + overtone)


def sample(i, count):
    t = i / RATE
    value = 0.6 * bell(t, 0.0, 880.0, 0.11) + 0.5 * bell(t, 0.06, 1318.5, 0.13)
    fade_start = count - int(0.04 * RATE)
    if i >= fade_start:
        value *= (count - i) / (count - fade_start)
    return value


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "MorvelMessage.wav"
    count = int(RATE * SECONDS)
    values = [sample(i, count) for i in range(count)]
    scale = PEAK / max(abs(v) for v in values)
    frames = b"".join(struct.pack("<h", round(v * scale * 32767)) for v in values)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(frames)


if __name__ == "__main__":
    main()
