// SPDX-License-Identifier: MIT
#include "motor.h"

namespace {

constexpr std::uint32_t scale = 80;
constexpr std::uint32_t base = 6000;

} // namespace

void smart_car_set(std::int32_t speed, std::int32_t turn)
{
	static std::int32_t dir_FB, dir_LR, pwm_fast, pwm_slow;

	// Wrap-around is the intended 32-bit behaviour; unsigned arithmetic
	// gives it without the undefined overflow of int.
	if (speed != 0) {
		std::uint32_t s = static_cast<std::uint32_t>(speed);
		std::uint32_t t = static_cast<std::uint32_t>(turn);
		dir_FB = speed < 0;
		if (dir_FB)
			s = 0u - s;
		dir_LR = turn < 0;
		if (dir_LR)
			t = 0u - t;
		pwm_fast = static_cast<std::int32_t>(s * scale + base);
		pwm_slow = static_cast<std::int32_t>(s * (scale - t) + base);
	} else {
		// A stop keeps the last direction on purpose: a stop after a
		// backward command in one process writes the backward code again.
		pwm_fast = 0;
		pwm_slow = 0;
	}
	set_car(dir_FB, dir_LR, pwm_fast, pwm_slow);
}

void set_car(std::int32_t backward, std::int32_t left_slow, std::int32_t fast, std::int32_t slow)
{
	if (backward != 0)
		set_back();
	else
		set_go();

	const auto f = static_cast<std::uint32_t>(fast);
	const auto s = static_cast<std::uint32_t>(slow);
	if (left_slow != 0) {
		set_left(s);
		set_right(f);
	} else {
		set_left(f);
		set_right(s);
	}
}
