// SPDX-License-Identifier: MIT
#include "motor.h"

int main()
{
	set_clockwise();
}
