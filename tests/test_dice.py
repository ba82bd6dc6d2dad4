"""The generator and the dice helpers."""

import pytest
from hypothesis import given, settings, strategies as st

import vorn_engine_native as ven
from support import I64_MAX, I64_MIN, U32, U64, Pcg32


def reference_roll_dice(seed, count, sides):
    if count == 0 or sides == 0:
        return 0
    g = Pcg32.seeded(seed)
    return sum(g.roll_die(sides) for _ in range(count))


def test_reference_generator_matches_the_published_pcg32_stream():
    g = Pcg32.seeded(42, inc=(54 << 1) | 1)
    assert [g.next_u32() for _ in range(3)] == [2707161783, 2068313097, 3122475824]


@pytest.mark.parametrize("seed, expected", [
    (0, 174444157),
    (1, 4033076299),
    (42, 1898997482),
    (U64, Pcg32.seeded(U64).output()),
    (1 << 63, Pcg32.seeded(1 << 63).output()),
])
def test_pcg32_next(seed, expected):
    assert ven.pcg32_next(seed) == expected


@pytest.mark.parametrize("seed, sides, expected", [
    (0, 6, 2),
    (42, 20, 3),
    (1, 1, 1),
    (9, 0, 0),
    (0, 0, 0),
    (U64, 0, 0),
    # threshold 1: only the draw 0 is redrawn
    (5, U32, 2687722210),
    (U64, 1, 1),
])
def test_roll_die(seed, sides, expected):
    assert ven.roll_die(seed, sides) == expected


@pytest.mark.parametrize("seed, count, sides, expected", [
    (42, 3, 6, 9),
    (42, 5, 6, 3 + 3 + 3 + 2 + 3),
    (7, 5, 20, 14 + 10 + 5 + 3 + 9),
    (7, 1, 20, 14),
    (42, 0, 6, 0),
    (42, 3, 0, 0),
    (U64, 0, 0, 0),
    (0, U32, 0, 0),
    (3, 0, U32, 0),
    (9, 4, 1, 4),
])
def test_roll_dice(seed, count, sides, expected):
    assert ven.roll_dice(seed, count, sides) == expected


def test_roll_dice_sum_exceeds_32_bits():
    expected = reference_roll_dice(11, 8, U32)
    assert expected > U32
    assert ven.roll_dice(11, 8, U32) == expected


def test_roll_dice_long_run():
    assert ven.roll_dice(2024, 20000, 7) == reference_roll_dice(2024, 20000, 7)


@pytest.mark.parametrize("a, b, expected", [
    (7, 2, 3),
    (-7, 2, -4),
    (7, -2, -4),
    (-7, -2, 3),
    (-6, 3, -2),
    (6, -3, -2),
    (0, -5, 0),
    (-1, 2, -1),
    (1, -2, -1),
    (I64_MIN, 1, I64_MIN),
    (I64_MIN, 2, I64_MIN // 2),
    (I64_MIN, -2, 1 << 62),
    (I64_MIN, I64_MAX, -2),
    (I64_MAX, I64_MIN, -1),
    (I64_MAX, -1, -I64_MAX),
    (I64_MIN + 1, -1, I64_MAX),
    (I64_MIN, 3, I64_MIN // 3),
])
def test_floor_div(a, b, expected):
    assert ven.floor_div(a, b) == expected


@pytest.mark.parametrize("a, b, message", [
    (1, 0, "floor_div by zero"),
    (0, 0, "floor_div by zero"),
    # the zero test comes first, also for the smallest dividend
    (I64_MIN, 0, "floor_div by zero"),
    (I64_MIN, -1, "floor_div overflow (i64::MIN / -1)"),
])
def test_floor_div_errors(a, b, message):
    with pytest.raises(ValueError) as excinfo:
        ven.floor_div(a, b)
    assert type(excinfo.value) is ValueError
    assert str(excinfo.value) == message


seeds = st.integers(0, U64)
sides = st.one_of(
    st.integers(0, 64),
    st.integers(0, U32),
    st.integers(0, 31).map(lambda k: 1 << k),
    st.integers(U32 - 1000, U32),
    # just past half of the 32-bit range: about half the draws are redrawn
    st.integers((1 << 31) + 1, (1 << 31) + 1000),
)


@settings(max_examples=300, deadline=None)
@given(seed=seeds, sides=sides)
def test_roll_die_matches_reference(seed, sides):
    assert ven.roll_die(seed, sides) == Pcg32.seeded(seed).roll_die(sides)


@settings(max_examples=200, deadline=None)
@given(seed=seeds, count=st.integers(0, 40), sides=sides)
def test_roll_dice_matches_reference(seed, count, sides):
    assert ven.roll_dice(seed, count, sides) == reference_roll_dice(seed, count, sides)


@settings(max_examples=200, deadline=None)
@given(seed=seeds)
def test_pcg32_next_matches_reference(seed):
    assert ven.pcg32_next(seed) == Pcg32.seeded(seed).output()


@settings(max_examples=300, deadline=None)
@given(a=st.one_of(st.integers(-10, 10), st.integers(I64_MIN, I64_MAX)),
       b=st.one_of(st.integers(-10, 10), st.integers(I64_MIN, I64_MAX)).filter(lambda b: b != 0))
def test_floor_div_matches_python(a, b):
    if a == I64_MIN and b == -1:
        return
    assert ven.floor_div(a, b) == a // b
