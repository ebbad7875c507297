// SPDX-License-Identifier: GPL-2.0
/*
 * A stand-in for the car's motor driver, written from what the car
 * programs expect of it: the class "mydriver", the device "my_device" and
 * its five attributes. Each attribute keeps the exact bytes of its last
 * store, zero bytes included, and reads them back. Every store is logged in
 * order (sequence number, attribute, length, bytes in hex) in the read-only
 * attribute store_log, which the tests read.
 *
 * Faults, as module parameters naming one attribute each:
 *   missing=NAME   the attribute is not there
 *   readonly=NAME  mode 0444 with no store: even root's open for writing fails
 *   failing=NAME   every store fails with EIO (and is logged as failed)
 *
 * And one slow store, as a driver waiting on its hardware:
 *   slow_at=N      the store made Nth since loading (from 0) sleeps slow_ms
 *                  (default 1500) before it lands, uninterruptibly and outside
 *                  the driver's lock: a SIGKILL waits for it, the store still
 *                  lands, and stores through other open files go on meanwhile
 */
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/version.h>

#define VALUE_MAX 64
#define LOG_MAX 256

static char *missing = "";
static char *readonly = "";
static char *failing = "";
module_param(missing, charp, 0444);
MODULE_PARM_DESC(missing, "attribute to leave out");
module_param(readonly, charp, 0444);
MODULE_PARM_DESC(readonly, "attribute that takes no store");
module_param(failing, charp, 0444);
MODULE_PARM_DESC(failing, "attribute whose stores fail with EIO");
static int slow_at = -1;
static unsigned int slow_ms = 1500;
module_param(slow_at, int, 0444);
MODULE_PARM_DESC(slow_at, "the store, counted from 0, that sleeps slow_ms, uninterruptibly, before it lands");
module_param(slow_ms, uint, 0444);
MODULE_PARM_DESC(slow_ms, "how long the slow store sleeps");
static atomic_t entered = ATOMIC_INIT(0);

struct held {
	size_t len;
	char bytes[VALUE_MAX];
};

struct store {
	unsigned int seq;
	int attr;
	int failed;
	size_t len;
	char bytes[VALUE_MAX];
};

static const char *const names[] = { "value", "pwm1_speed", "pwm2_speed", "pwm3_speed", "pwm4_speed" };

static DEFINE_MUTEX(lock);
static struct held held[ARRAY_SIZE(names)];
static struct store log[LOG_MAX];
static unsigned int stores;

static int index_of(const struct device_attribute *attr)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(names); i++)
		if (strcmp(attr->attr.name, names[i]) == 0)
			return i;
	return -1;
}

static ssize_t motor_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int i = index_of(attr);
	ssize_t len;

	if (i < 0)
		return -EINVAL;
	mutex_lock(&lock);
	len = held[i].len;
	memcpy(buf, held[i].bytes, len);
	mutex_unlock(&lock);
	return len;
}

static ssize_t motor_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	int i = index_of(attr);
	int fail;
	struct store *s;

	if (i < 0)
		return -EINVAL;
	fail = strcmp(failing, names[i]) == 0;
	if (atomic_inc_return(&entered) - 1 == slow_at)
		msleep(slow_ms);
	mutex_lock(&lock);
	s = &log[stores % LOG_MAX];
	s->seq = stores++;
	s->attr = i;
	s->failed = fail;
	s->len = min_t(size_t, count, VALUE_MAX);
	memcpy(s->bytes, buf, s->len);
	if (!fail) {
		held[i].len = s->len;
		memcpy(held[i].bytes, buf, s->len);
	}
	mutex_unlock(&lock);
	return fail ? -EIO : count;
}

/* The newest stores that fit in one page, oldest first. */
static ssize_t store_log_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	unsigned int first, n;
	ssize_t at = 0;
	size_t k;

	mutex_lock(&lock);
	first = stores > LOG_MAX ? stores - LOG_MAX : 0;
	for (;;) {
		at = 0;
		for (n = first; n < stores; n++) {
			const struct store *s = &log[n % LOG_MAX];

			at += scnprintf(buf + at, PAGE_SIZE - at, "%u %s %zu%s ", s->seq, names[s->attr], s->len,
					s->failed ? " failed" : "");
			for (k = 0; k < s->len; k++)
				at += scnprintf(buf + at, PAGE_SIZE - at, "%02x", (unsigned char)s->bytes[k]);
			at += scnprintf(buf + at, PAGE_SIZE - at, "\n");
		}
		if (at < PAGE_SIZE - 1 || first == stores)
			break;
		first += (stores - first) / 2 + 1;
	}
	mutex_unlock(&lock);
	return at;
}

#define MOTOR_ATTR(_name)                                                                          \
	static struct device_attribute rw_##_name = __ATTR(_name, 0644, motor_show, motor_store); \
	static struct device_attribute ro_##_name = __ATTR(_name, 0444, motor_show, NULL)

MOTOR_ATTR(value);
MOTOR_ATTR(pwm1_speed);
MOTOR_ATTR(pwm2_speed);
MOTOR_ATTR(pwm3_speed);
MOTOR_ATTR(pwm4_speed);
static DEVICE_ATTR_RO(store_log);

static struct attribute *motor_attrs[] = {
	&rw_value.attr, &rw_pwm1_speed.attr, &rw_pwm2_speed.attr, &rw_pwm3_speed.attr, &rw_pwm4_speed.attr,
	&ro_value.attr, &ro_pwm1_speed.attr, &ro_pwm2_speed.attr, &ro_pwm3_speed.attr, &ro_pwm4_speed.attr,
	&dev_attr_store_log.attr, NULL,
};

/* Of each attribute's two forms, the one the parameters ask for is shown. */
static umode_t motor_visible(struct kobject *kobj, struct attribute *a, int n)
{
	const int writable = n < ARRAY_SIZE(names);
	const char *name = a->name;

	if (a == &dev_attr_store_log.attr)
		return a->mode;
	if (strcmp(missing, name) == 0)
		return 0;
	if ((strcmp(readonly, name) == 0) == writable)
		return 0;
	return a->mode;
}

static const struct attribute_group motor_group = {
	.attrs = motor_attrs,
	.is_visible = motor_visible,
};

static const struct attribute_group *motor_groups[] = { &motor_group, NULL };

static struct class *motor_class;
static struct device *motor_device;

static int __init motor_init(void)
{
	/* class_create() lost its owner argument in 6.4. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	motor_class = class_create("mydriver");
#else
	motor_class = class_create(THIS_MODULE, "mydriver");
#endif
	if (IS_ERR(motor_class))
		return PTR_ERR(motor_class);
	motor_device = device_create_with_groups(motor_class, NULL, MKDEV(0, 0), NULL, motor_groups, "my_device");
	if (IS_ERR(motor_device)) {
		class_destroy(motor_class);
		return PTR_ERR(motor_device);
	}
	return 0;
}

static void __exit motor_exit(void)
{
	device_destroy(motor_class, MKDEV(0, 0));
	class_destroy(motor_class);
}

module_init(motor_init);
module_exit(motor_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Leaf Rover's stand-in motor driver: five attributes that keep and log every store");
