#include "motor.h"

int main()
{
	set_clockwise();
}
