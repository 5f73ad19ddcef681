// The board GPIO library calls the controller uses, declared here in their per-pin form.
// On the board they come from the board's own library; elsewhere from the simulated board.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define INPUT 0
#define OUTPUT 1
#define PWM_OUTPUT 2

#define LOW 0
#define HIGH 1

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
void pwmWrite(int pin, int value);
void delay(unsigned int howLong);
void delayMicroseconds(unsigned int howLong);

#ifdef __cplusplus
}
#endif
