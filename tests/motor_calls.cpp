// SPDX-License-Identifier: MIT
// Test-only: makes the library calls named on the command line, in order,
// in one process, so the cases no car command reaches can be traced.
//   go | back | cw | ccw | left:N | right:N | smart:SPEED,TURN | car:B,L,F,S
#include "motor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::int32_t number(char *&p)
{
	const long long v = std::strtoll(p, &p, 10);
	if (*p == ',')
		++p;
	return static_cast<std::int32_t>(v);
}

} // namespace

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		char *op = argv[i];
		char *p = std::strchr(op, ':');
		p = p ? p + 1 : op + std::strlen(op);
		if (!std::strcmp(op, "go"))
			set_go();
		else if (!std::strcmp(op, "back"))
			set_back();
		else if (!std::strcmp(op, "cw"))
			set_clockwise();
		else if (!std::strcmp(op, "ccw"))
			set_counterclockwise();
		else if (!std::strncmp(op, "left:", 5))
			set_left(static_cast<std::uint32_t>(std::strtoll(p, nullptr, 10)));
		else if (!std::strncmp(op, "right:", 6))
			set_right(static_cast<std::uint32_t>(std::strtoll(p, nullptr, 10)));
		else if (!std::strncmp(op, "smart:", 6)) {
			const std::int32_t speed = number(p);
			smart_car_set(speed, number(p));
		} else if (!std::strncmp(op, "car:", 4)) {
			const std::int32_t b = number(p), l = number(p), f = number(p);
			set_car(b, l, f, number(p));
		} else
			return 2;
	}
}
