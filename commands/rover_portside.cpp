// SPDX-License-Identifier: MIT
#include "motor.h"

int main()
{
	smart_car_set(30, -90);
}
