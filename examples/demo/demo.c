/* The demo: an application that installs Pelorin's handler and then crashes
 * a few calls deep, so that the report has a call stack to show. */
#include <windows.h>
#include <stdio.h>

#include "Pelorin.h"

struct Order {
  int Id;
  int* Quantity;
};

static int __attribute__((noinline)) Total(const struct Order* order) {
  return *order->Quantity * 3; /* Quantity is null: access violation */
}

static int __attribute__((noinline)) Process(const struct Order* order) { return Total(order) + 1; }

int main(void) {
  NewExceptionHandler(0, "Demo");
  struct Order order = {42, NULL};
  printf("processing order %d\n", order.Id);
  fflush(stdout);
  return Process(&order);
}
