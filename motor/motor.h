// SPDX-License-Identifier: MIT
// The car's motor driver, reached through its five sysfs attributes.
#pragma once

#include <cstdint>

// A motion: the sign of speed picks forward or backward, the sign of turn
// picks which side runs slow.
void smart_car_set(std::int32_t speed, std::int32_t turn);
void set_car(std::int32_t backward, std::int32_t left_slow, std::int32_t fast, std::int32_t slow);

void set_go();
void set_back();
void set_left(std::uint32_t speed);
void set_right(std::uint32_t speed);
void set_clockwise();
void set_counterclockwise();
