/*
 * Writes the counterclockwise code, then one spin speed to all four channels.
 */
#include "motor.h"

int main()
{
	set_counterclockwise();
}
