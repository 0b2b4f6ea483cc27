#pragma once
class B {};
